/*
 * Maps each module family to a command profile: a name, whether commands travel in tag frames, and
 * the command groups it answers. familyProfile merges the tables of those groups, built over
 * shared module objects, into one table. FamilyModule creates all the objects, registers its
 * family's table with its emulator and copies the framing flag into the emulator's wire state.
 */
#include "FpProfiles.h"

#include <initializer_list>
#include <vector>

namespace fpemu {

namespace {
struct ProfileRow {
    ModuleFamily family;
    const char* name;
    bool tagFraming;
    std::vector<CommandGroup> groups;
};

// Each family appears once. Group order matters, because a later group overwrites an earlier entry
// for the same command byte in familyProfile.
const std::vector<ProfileRow>& profiles() {
    using G = CommandGroup;
    static const std::vector<ProfileRow> kProfiles = {
        {ModuleFamily::UsbMoc, "usb-moc", true, {G::Connect, G::Finger, G::DeviceMgmt}},
        {ModuleFamily::HidMoc, "hid-moc", false, {G::Connect, G::Finger}},
        {ModuleFamily::QFortMoc, "qfort-moc", false, {G::Connect, G::Finger, G::ChunkedImage}},
        {ModuleFamily::SerialMoc, "serial-moc", false, {G::Connect, G::Finger, G::DeviceMgmt, G::ChunkedImage}},
        {ModuleFamily::UsbMocData, "usb-moc-data", true, {G::Connect, G::Finger, G::DeviceMgmt, G::IdentityTable}},
        {ModuleFamily::SerialMocData, "serial-moc-data", false,
         {G::Connect, G::Finger, G::DeviceMgmt, G::IdentityTable}},
        {ModuleFamily::UsbMocSecure, "usb-moc-secure", true,
         {G::Connect, G::Finger, G::DeviceMgmt, G::IdentityTable, G::Sdcp}},
        {ModuleFamily::UsbMoh, "usb-moh", true, {G::Connect, G::Sensor}},
        {ModuleFamily::SerialMoh, "serial-moh", false, {G::Connect, G::Sensor}},
    };
    return kProfiles;
}

const ProfileRow& rowOf(ModuleFamily family) {
    for (const ProfileRow& r : profiles())
        if (r.family == family) return r;
    // A family missing from the table falls back to the first row, the usb-moc profile.
    return profiles().front();
}

// A group whose object is missing contributes an empty table, so the family then lacks those
// commands instead of failing.
CommandTable groupTable(CommandGroup g, const GroupObjects& o) {
    switch (g) {
        case CommandGroup::Connect: return connectCommandTable();
        case CommandGroup::Finger: return o.finger != nullptr ? fingerCommandTable(*o.finger) : CommandTable{};
        case CommandGroup::DeviceMgmt: return o.mgmt ? deviceMgmtCommandTable(o.mgmt) : CommandTable{};
        case CommandGroup::ChunkedImage:
            return o.finger != nullptr ? chunkedImageCommandTable(*o.finger) : CommandTable{};
        case CommandGroup::IdentityTable: {
            if (!o.table) return {};
            std::shared_ptr<IdentityTable> t = o.table;
            // Each lambda holds its own shared_ptr, so the identity table lives as long as the
            // registered handlers do.
            return {{kCmdTableRead, [t](ModuleState& s, const Request& r) { return t->onRead(s, r); }},
                    {kCmdTableWrite, [t](ModuleState& s, const Request& r) { return t->onWrite(s, r); }}};
        }
        case CommandGroup::Sdcp: return o.sdcp ? sdcpCommandTable(o.sdcp) : CommandTable{};
        case CommandGroup::Sensor: return o.sensor ? sensorCommandTable(o.sensor) : CommandTable{};
    }
    return {};
}
}  // namespace

const char* familyName(ModuleFamily family) { return rowOf(family).name; }

CommandProfile familyProfile(ModuleFamily family, const GroupObjects& objects) {
    const ProfileRow& row = rowOf(family);
    CommandProfile p;
    p.name = row.name;
    p.tagFraming = row.tagFraming;
    for (CommandGroup g : row.groups)
        for (auto& kv : groupTable(g, objects)) p.table[kv.first] = std::move(kv.second);
    return p;
}

// Every family builds all module objects, but only the objects its groups need get wired into the
// emulator.
FamilyModule::FamilyModule(ModuleFamily f)
    : family(f), mgmt(std::make_shared<DeviceMgmtModule>()), table(std::make_shared<IdentityTable>()),
      sdcp(std::make_shared<SdcpModule>()), sensor(std::make_shared<SensorModule>()) {
    GroupObjects o;
    o.finger = &finger;
    o.mgmt = mgmt;
    o.table = table;
    o.sdcp = sdcp;
    o.sensor = sensor;
    CommandProfile p = familyProfile(f, o);
    profile = p.name;
    emu.setCommands(p.table);
    const bool tag = p.tagFraming;
    // Only the framing flag is copied into the emulator's state; hid-moc, for example, sets it
    // false.
    emu.withState([tag](ModuleState& s) { s.wire.tagFraming = tag; });
}

}  // namespace fpemu
