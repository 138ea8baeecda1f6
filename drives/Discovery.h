// Finding the drives Tarnwick may work on: USB disks (or the test drives)
// with at least one partition and a known size, never a disk that holds the
// running system.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "drives/DriveTable.h"

namespace tarnwick {

// Clears driveTable, probes every physical whole disk in disk-number order
// and fills the table from slot 0 with the first 32 eligible ones (a further
// one is logged as not added), then maps every volume of their partitions
// and of the devices stacked on them. UI thread, no run active.
//
// A disk for which `passOver` holds (given its kernel name, "sdb") is not
// probed and not listed; its number stays taken. tarnwick-cli's station
// passes over the disks it has seen already, among them the drives it is
// writing: they are no arrivals, and probing them would only wait behind
// their writes.
void DiscoverDrives(const std::function<bool(const std::string& disk)>& passOver = {});

// Adds the eligible disks that are not passed over to the free slots of
// driveTable, leaving every record in use as it is: a drive kept from the
// last run keeps its identity, its job's fields and its tree line. An added
// drive takes its disk number, or the next one that no drive of the table
// holds. Returns the slots filled. UI thread, no run active.
std::vector<size_t> DiscoverArrivedDrives(const std::function<bool(const std::string& disk)>& passOver);

// Whether the disk of a record in use is still the one discovery listed: in
// the list of disks, with the same device number and disk sequence, and a
// medium of the same size and serial behind it. The disk is opened for
// queries only.
bool StillListed(const DriveRecord& record);

// Reads the layout and volumes of one drive again (its driveHandle open).
// Returns the number of partitions with the list in `partitions`, 0 when the
// drive has none, -1 on failure. The record itself is not changed.
int ReadDrivePartitions(const DriveRecord& drive, std::vector<PartitionRecord>& partitions);

// The partitions and volumes of a drive kept in the table, as they are now
// (after a run changed them): read through a query handle of its own, only
// while the disk is still the one listed. False, `partitions` and `style`
// untouched, otherwise. The record itself is not changed.
bool ReadVolumesNow(const DriveRecord& drive, std::vector<PartitionRecord>& partitions, PartitionStyle& style);

}  // namespace tarnwick
