/*
 * Registers the plugin's command with the host and gives the host plain functions to call it
 * through. RegisterChromarank reads the texts from PluginResources, so the resources must be open
 * by then: without a name it stops early and no command is made. RegisterCommand then loads the
 * icon, fills a record with the object and its forwarders, and passes it on. From there each host
 * call comes back with the stored object pointer, which a forwarder turns into a method call.
 */
#include "registration.h"

#include "command/chromarank_test.h"
#include "plugin_id.h"
#include "resources.h"

#include <string.h>

namespace {

constexpr int32_t kNameId = 10009;
constexpr int32_t kHelpId = 10010;
constexpr int32_t kFirstLineId = 10001;
constexpr int32_t kLastLineId = 10006;

// The host calls these with the object of the record as `object`; each hands the call to the
// command's operation of the same slot.
CommandData* Command(void* object) { return static_cast<CommandData*>(static_cast<BaseData*>(object)); }

void DestroyForwarder(void* object) {
    if (object) delete static_cast<BaseData*>(object);
}
int32_t ExecuteForwarder(void* object, HostDocument doc) { return Command(object)->RunCommand(doc); }
int32_t StateForwarder(void* object, HostDocument doc) {
    return Command(object)->QueryCommandState(doc);
}
int32_t Slot5Forwarder(void* object, void* a) { return Command(object)->Slot5(a); }
void Slot7Forwarder(void* object, void* a) { Command(object)->Slot7(a); }
void Slot6Forwarder(void* object, HostString* result) { Command(object)->Slot6(result); }
int32_t Slot4Forwarder(void* object, void* a, void* b) { return Command(object)->Slot4(a, b); }
int32_t Slot2Forwarder(void* object, void* a, int32_t b) { return Command(object)->Slot2(a, b); }

void FillRecord(RegistrationRecord* record, int32_t info, CommandData* object, const String& help,
                HostBitmap icon) {
    // Slots not set below stay null.
    memset(record, 0, sizeof *record);
    record->options.info = info;
    record->destroy = DestroyForwarder;
    // Stored as BaseData* because the forwarders cast the void* back to exactly that type; another
    // pointer type could hold a different address.
    record->object = static_cast<BaseData*>(object);
    record->help = help.get();
    record->icon = icon;
    record->execute = ExecuteForwarder;
    record->state = StateForwarder;
    record->slot5 = Slot5Forwarder;
    record->slot7 = Slot7Forwarder;
    record->slot6 = Slot6Forwarder;
    record->slot4 = Slot4Forwarder;
    record->slot2 = Slot2Forwarder;
}

// Loads <plugin folder>/res/<iconFile> into `bitmap`; true only when the host answers 1.
bool LoadIcon(HostBitmap bitmap, const String& iconFile) {
    // PluginFolder returns a fresh copy, so appending here leaves the kept plugin path unchanged.
    Path iconPath = PluginFolder();
    Path resPart;
    Path filePart;
    String resName("res");
    SetPathFromString(resPart.get(), resName.get());
    SetPathFromString(filePart.get(), iconFile.get());
    AppendPath(iconPath.get(), resPart.get());
    AppendPath(iconPath.get(), filePart.get());
    return LoadBitmapFile(bitmap, iconPath.get()) == 1;
}

}  // namespace

// Takes over `object` in every case: after false the caller's pointer is dangling, unless it was
// null.
bool RegisterCommand(int32_t pluginId, const String& name, int32_t info, String iconFile,
                     const String& help, CommandData* object) {
    if (!object) return false;
    bool registered = false;
    HostBitmap icon = AllocateBitmap();
    // Without a loaded icon the host is not asked at all, and the command is deleted below.
    if (icon && LoadIcon(icon, iconFile)) {
        RegistrationRecord record;
        FillRecord(&record, info, object, help, icon);
        registered = RegisterWithHost(pluginId, name.get(), &record,
                                      static_cast<int32_t>(sizeof record)) != 0;
    }
    // Only after the host call, since the record points at the bitmap until then.
    FreeBitmap(icon);
    // A refused command has no other owner: end its life here.
    if (!registered) delete object;
    return registered;
}

bool RegisterChromarank() {
    String name(PluginResources::GetString(kNameId));
    if (name.Empty()) return true;

    // Both ends count, so at most six lines are printed; an empty string is skipped without ending
    // the loop.
    for (int32_t id = kFirstLineId; id <= kLastLineId; ++id) {
        String text(PluginResources::GetString(id));
        if (text.Empty()) continue;
        String line("\x01");
        line.Append(text.get());
        PrintToConsole(line.get());
    }

    String help(PluginResources::GetString(kHelpId));
    if (help.Empty()) SetStringFromText(help.get(), "NoToolTxtFound");

    ChromarankTest* command = new ChromarankTest;
    // The answer is dropped, and `command` must not be used from here on: a refusal has already
    // deleted it.
    RegisterCommand(CHROMARANK_PLUGIN_ID, name, 0, String("icon.tif"), help, command);
    return true;
}
