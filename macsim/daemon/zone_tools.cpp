// zprint: the kernel's memory zones as a table, one zone a line. The zones
// come from the description's "zones" ({"name", "elementSize", "count"});
// without them a Mac shows a few of its own zones and those of the loaded
// backup kernel extension.
#include "macsim/daemon/command_table.h"
#include "macsim/daemon/sim_mac.h"

#include <cstdint>
#include <cstdio>

namespace macsimd {

namespace {

// Builds the zones shown when the description has no "zones": six fixed rows in the same {"name",
// "elementSize", "count"} shape a description uses, so zprint reads both sources the same way.
Json::Value defaultZones() {
    Json::Value zones(Json::arrayValue);
    const struct {
        const char *name;
        int size;
        int count;
    } rows[] = {{"vm.objects", 256, 51230},
                {"kalloc.type0.16", 16, 112840},
                {"ipc.ports", 144, 20311},
                {"com.norvane.halcyra.request", 96, 512},
                {"com.norvane.halcyra.log", 64, 128},
                {"data.kalloc.4096", 4096, 934}};
    for (const auto &row : rows) {
        Json::Value zone;
        zone["name"] = row.name;
        zone["elementSize"] = row.size;
        zone["count"] = row.count;
        zones.append(zone);
    }
    return zones;
}

ToolResult zprint(SimMac &mac, const std::vector<std::string> &args, bool &) {
    ToolResult result;
    // Any argument is refused, since only the bare table is simulated.
    if (!args.empty()) {
        result.status = 1;
        result.err = "zprint: unsupported arguments\n";
        return result;
    }
    const Json::Value &description = mac.description();
    // A description's "zones" replaces the defaults entirely, even when it is empty. Either source
    // is copied into one value for the loop.
    const Json::Value zones = description.isMember("zones") ? description["zones"] : defaultZones();
    result.out = "                            elem         cur         max        cur         max"
                 "         cur  alloc  alloc\n"
                 "zone name                   size        size        size      #elts       #elts"
                 "       inuse   size  count\n"
                 "-------------------------------------------------------------------------------"
                 "--------------------------\n";
    for (const Json::Value &zone : zones) {
        const uint64_t size = zone["elementSize"].asUInt64();
        const uint64_t count = zone["count"].asUInt64();
        // snprintf cuts a row at 255 characters, so a very long zone name shortens the line
        // instead of running past the buffer.
        char line[256];
        // Every column comes from size and count. Current size is size×count in KiB, and max size
        // and max elements are twice their current values. In-use equals count. Elements under
        // 4096 bytes get a 4K allocation holding 4096/size of them; larger ones get one element of
        // size/1024 K. For size 96 and count 512 the row reads 48K, 96K, 512, 1024, 512, 4K, 42.
        std::snprintf(
            line, sizeof(line), "%-27s %4llu %10lluK %10lluK %10llu %11llu %11llu %6lluK %6llu\n",
            zone["name"].asString().c_str(), static_cast<unsigned long long>(size),
            static_cast<unsigned long long>(size * count / 1024),
            static_cast<unsigned long long>(size * count * 2 / 1024),
            static_cast<unsigned long long>(count), static_cast<unsigned long long>(count * 2),
            static_cast<unsigned long long>(count),
            static_cast<unsigned long long>(size < 4096 ? 4 : size / 1024),
            static_cast<unsigned long long>(size < 4096 ? 4096 / size : 1));
        result.out += line;
    }
    return result;
}

} // namespace

// Registers zprint in the table's tools, replacing any earlier entry of that name.
void registerZoneTools(CommandTable &table) {
    table.tools["zprint"] = zprint;
}

} // namespace macsimd
