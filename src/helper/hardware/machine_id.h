// The machine ID: a SHA-256 digest of firmware, disk, network or system data, taken from
// the first source that gives one. Authorisations are signed for it and earlier
// installations computed it the same way, so the hashed texts must not change by a byte.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/hardware.h"
#include "helper/hardware/cpu.h"
#include "helper/hardware/disk.h"
#include "helper/hardware/network.h"

namespace tavrin::helper::hardware {

// The hashed texts of the four sources (exposed so that tests can show them).
// `dmi` is used as given; the callers empty its BIOS fields first.
std::string DMIText(const DMI& dmi);
std::string DiskText(const DMI& dmi, const std::string& disk_serial);
std::string NetworkText(const DMI& dmi, const std::string& cpu, const std::vector<Network>& cards);
std::string FileText(const std::string& machine_id_file);

// Where the disk and network steps take their lists from: the hardware record's collection
// hands in the lists it reads anyway, so that no program runs twice for one start.
struct IdSources {
    std::function<Result<std::vector<Disk>>()> disks = ReadDisks;
    std::function<Result<std::vector<Network>>()> cards = ReadNetworks;
};

// The four sources in order, without the cache.
Result<std::string> ComputeMachineID(const IdSources& sources = {});
// ComputeMachineID once per process: the first result is kept.
Result<std::string> GenMachineID(const IdSources& sources = {});

}  // namespace tavrin::helper::hardware
