// The JSON lines of --json as python3's json module reads them, summed up
// for the tests: whether every line parses, the first and last events, and
// per drive whether its bytes ever went back within a phase.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/Commands.h"

namespace tarnwick::test {

// "lines N", "first EVENT", "last EVENT done=D failed=F aborted=A", "back
// N" (drive events whose bytes are below the drive's last in the same
// phase), then per device "final DEVICE PHASE" and "writing DEVICE N" (its
// events in the writing phase), sorted, and "fields EVENT NAME..." for each
// kind of event; "bad LINE" for a line that does not parse as one JSON
// object.
[[maybe_unused]] inline std::string EventsSeenByPython(const std::string& out) {
    const char* script = R"(
import json, sys
events, back, last, final, writing, fields = [], 0, {}, {}, {}, {}
for line in sys.stdin.read().split('\n')[:-1]:
    try:
        e = json.loads(line)
        assert isinstance(e, dict)
    except Exception:
        print('bad', line); continue
    events.append(e)
    fields.setdefault(e.get('event'), set()).update(e.keys())
    if e.get('event') != 'drive': continue
    d, p = e['device'], e['phase']
    if (d, p) in last and e['bytes'] < last[(d, p)]: back += 1
    last[(d, p)] = e['bytes']
    final[d] = p
    if p == 'writing': writing[d] = writing.get(d, 0) + 1
print('lines', len(events))
if events:
    print('first', events[0].get('event'))
    z = events[-1]
    print('last', z.get('event'), 'done=%s failed=%s aborted=%s' % (z.get('done'), z.get('failed'), z.get('aborted')))
print('back', back)
for d in sorted(final): print('final', d, final[d])
for d in sorted(writing): print('writing', d, writing[d])
for k in sorted(fields): print('fields', k, ' '.join(sorted(fields[k])))
)";
    CommandResult result = Run({"python3", "-c", script}, out);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output;
}

// The fields of the "fields" lines of `seen` that the man page's JSON EVENTS
// section does not name under their event ("EVENT.FIELD ...").
[[maybe_unused]] inline std::string UndocumentedFields(const std::string& seen, const std::string& page) {
    std::string missing;
    const size_t section = page.find(".SH JSON EVENTS");
    const std::string events = section == std::string::npos ? std::string() : page.substr(section, page.find(".SH ", section + 1) - section);
    for (size_t at = seen.find("fields "); at != std::string::npos; at = seen.find("\nfields ", at + 1)) {
        if (seen[at] == '\n') ++at;
        const std::string line = seen.substr(at + 7, seen.find('\n', at) - at - 7);
        const std::string event = line.substr(0, line.find(' '));
        const size_t start = events.find(".SS " + event + "\n");
        const std::string part = start == std::string::npos ? std::string() : events.substr(start, events.find(".SS ", start + 1) - start);
        for (size_t word = line.find(' '); word != std::string::npos; word = line.find(' ', word + 1)) {
            const std::string name = line.substr(word + 1, line.find(' ', word + 1) - word - 1);
            if (part.find("\n.B " + name + "\n") == std::string::npos) missing += event + "." + name + " ";
        }
    }
    return missing;
}

}  // namespace tarnwick::test
