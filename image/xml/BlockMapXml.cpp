/*
 * Turns the XML text of a block map into BlockMapFields in one forward pass. ParseBlockMapXml
 * takes the version first, because it decides which attribute holds a range's checksum, then reads
 * the child elements in whatever order they come. Number and ParseRange convert the texts, and
 * Fail carries the first error out. Syntax errors and missing fields are looked for after the
 * pass, so the map is complete only when the result is true.
 */
#include "image/xml/BlockMapXml.h"

#include <QString>
#include <QStringList>
#include <QXmlStreamReader>

namespace tarnwick {

namespace {

// Blanks around the digits are allowed; an empty text, other characters or a value beyond 64 bits
// fail.
bool Number(const QString& text, uint64_t& value) {
    bool ok = false;
    value = text.trimmed().toULongLong(&ok, 10);
    return ok;
}

// "A-B" or "A", block numbers.
bool ParseRange(const QString& text, BlockRange& range) {
    // "5-9" gives 5 to 9 and "7" gives 7 to 7. "5-" has an empty second part and "1-2-3" has three
    // parts, so both are refused.
    const QStringList parts = text.trimmed().split(u'-');
    if (parts.size() == 1) {
        if (!Number(parts[0], range.first)) return false;
        range.last = range.first;
        return true;
    }
    return parts.size() == 2 && Number(parts[0], range.first) && Number(parts[1], range.last);
}

bool Fail(std::string& error, const std::string& text) {
    error = text;
    return false;
}

}  // namespace

bool ParseBlockMapXml(const std::string& text, BlockMapFields& map, std::string& error) {
    map = BlockMapFields{};
    QXmlStreamReader xml(QByteArray::fromStdString(text));
    // The reader also returns false on broken XML, so hasError picks the message that fits.
    if (!xml.readNextStartElement() || xml.name() != u"bmap")
        return Fail(error, xml.hasError() ? "it is not well-formed XML (" + xml.errorString().toStdString() + ")"
                                          : "it has no bmap element");
    const QString version = xml.attributes().value(QLatin1String("version")).toString().trimmed();
    const QStringList numbers = version.split(u'.');
    bool majorOk = false;
    bool minorOk = false;
    // "2.0" gives 2 and 0. A lone "2" or a missing attribute leaves both flags false and is
    // refused below.
    if (numbers.size() >= 2) {
        map.versionMajor = numbers[0].toInt(&majorOk);
        map.versionMinor = numbers[1].toInt(&minorOk);
    }
    if (!majorOk || !minorOk) return Fail(error, "its version \"" + version.toStdString() + "\" is not major.minor");
    map.version = version.toStdString();

    bool haveSize = false, haveBlockSize = false, haveCount = false, haveMapped = false;
    // readNextStartElement returns false at the parent's end tag and also on an error, so each
    // child must be read or skipped to its own end before the next call.
    while (xml.readNextStartElement()) {
        const QStringView name = xml.name();
        if (name == u"BlockMap") {
            while (xml.readNextStartElement()) {
                if (xml.name() != u"Range") {
                    xml.skipCurrentElement();
                    continue;
                }
                BlockRange range;
                // chksum from 1.4 on, sha1 before; hex of either case.
                const QXmlStreamAttributes attributes = xml.attributes();
                // Version 1.3 takes sha1; 1.4 and 2.0 take chksum, the latter because its major
                // number is above 1. An absent attribute leaves the checksum empty.
                const QLatin1String attribute(map.versionMajor > 1 || map.versionMinor >= 4 ? "chksum" : "sha1");
                range.checksum = attributes.value(attribute).toString().trimmed().toLower().toStdString();
                // This moves the reader to the element's end tag, so the attributes had to be
                // taken before it.
                const QString body = xml.readElementText();
                if (!ParseRange(body, range))
                    return Fail(error, "its range \"" + body.trimmed().toStdString() + "\" is no block range");
                map.ranges.push_back(std::move(range));
            }
            continue;
        }
        const QString body = xml.readElementText();
        uint64_t value = 0;
        // Leaves the result in value for the branch that called it and notes that the field was
        // present. A repeated element replaces the earlier value.
        auto number = [&](const char* field, bool& have) {
            if (!Number(body, value)) return Fail(error, std::string("its ") + field + " is not a number");
            have = true;
            return true;
        };
        if (name == u"ImageSize") {
            if (!number("ImageSize", haveSize)) return false;
            map.imageSize = value;
        } else if (name == u"BlockSize") {
            if (!number("BlockSize", haveBlockSize)) return false;
            // The upper bound of 1073741824 fits in 32 bits, so the cast below loses nothing.
            if (value == 0 || value > (1u << 30)) return Fail(error, "its BlockSize is out of range");
            map.blockSize = static_cast<uint32_t>(value);
        } else if (name == u"BlocksCount") {
            if (!number("BlocksCount", haveCount)) return false;
            map.blocksCount = value;
        } else if (name == u"MappedBlocksCount") {
            if (!number("MappedBlocksCount", haveMapped)) return false;
            map.mappedBlocksCount = value;
        } else if (name == u"ChecksumType") {
            map.checksumType = body.trimmed().toLower().toStdString();
        } else if (name == u"BmapFileChecksum") {
            map.bmapFileChecksum = body.trimmed().toStdString();
        } else if (name == u"BmapFileSHA1") {
            map.bmapFileSha1 = body.trimmed().toStdString();
        } else if (name == u"UnmappedBlocks") {
            map.unmappedFreeSpace = body.trimmed() == u"free space";
        }
    }
    // Comes before the missing-field checks, so that a text cut off midway is reported as broken
    // XML, not as lacking an element it never reached.
    if (xml.hasError())
        return Fail(error, "it is not well-formed XML (" + xml.errorString().toStdString() + " at line " +
                               std::to_string(xml.lineNumber()) + ")");
    // The flags are needed because a field given as 0 looks the same as one never read.
    if (!haveSize) return Fail(error, "it has no ImageSize");
    if (!haveBlockSize) return Fail(error, "it has no BlockSize");
    if (!haveCount) return Fail(error, "it has no BlocksCount");
    if (!haveMapped) return Fail(error, "it has no MappedBlocksCount");
    return true;
}

}  // namespace tarnwick
