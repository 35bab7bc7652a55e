// System sounds: one master flag and one flag per sound event.
#pragma once

#include <optional>
#include <string>

#include "sync/modules/plain_module.h"

namespace tavrin::sync::modules {

// Each flag starts false, so a default value means every sound is off, the master included. That
// differs from an absent SoundEffect in Audio, which says nothing about sounds.
struct SoundEffect {
    // Stored beside the event flags and independent of them: clearing it here leaves their values,
    // so setting it again brings back the same selection.
    bool enabled = false;
    bool audio_volume_change = false;
    bool camera_shutter = false;
    bool complete_copy = false;
    bool complete_print = false;
    bool desktop_login = false;
    bool desktop_logout = false;
    bool device_added = false;
    bool device_removed = false;
    bool dialog_error_critical = false;
    bool dialog_error = false;
    bool dialog_error_serious = false;
    bool message = false;
    bool power_plug = false;
    bool power_unplug = false;
    bool power_unplug_battery_low = false;
    bool screen_capture_complete = false;
    bool screen_capture = false;
    bool suspend_resume = false;
    bool system_shutdown = false;
    bool trash_empty = false;
    bool x_tavrin_app_sent_to_desktop = false;

    // Pairs each key with its member for code that walks the list; a flag added above needs an
    // entry here too, or such code passes it by. All members are bool, so a key paired with the
    // wrong one still compiles: "screen_capture" with &SoundEffect::screen_capture_complete would
    // raise no error.
    static constexpr auto Fields() {
        return std::tuple{F("enabled", &SoundEffect::enabled),
                          F("audio_volume_change", &SoundEffect::audio_volume_change),
                          F("camera_shutter", &SoundEffect::camera_shutter),
                          F("complete_copy", &SoundEffect::complete_copy),
                          F("complete_print", &SoundEffect::complete_print),
                          F("desktop_login", &SoundEffect::desktop_login),
                          F("desktop_logout", &SoundEffect::desktop_logout),
                          F("device_added", &SoundEffect::device_added),
                          F("device_removed", &SoundEffect::device_removed),
                          F("dialog_error_critical", &SoundEffect::dialog_error_critical),
                          F("dialog_error", &SoundEffect::dialog_error),
                          F("dialog_error_serious", &SoundEffect::dialog_error_serious),
                          F("message", &SoundEffect::message),
                          F("power_plug", &SoundEffect::power_plug),
                          F("power_unplug", &SoundEffect::power_unplug),
                          F("power_unplug_battery_low", &SoundEffect::power_unplug_battery_low),
                          F("screen_capture_complete", &SoundEffect::screen_capture_complete),
                          F("screen_capture", &SoundEffect::screen_capture),
                          F("suspend_resume", &SoundEffect::suspend_resume),
                          F("system_shutdown", &SoundEffect::system_shutdown),
                          F("trash_empty", &SoundEffect::trash_empty),
                          F("x_tavrin_app_sent_to_desktop", &SoundEffect::x_tavrin_app_sent_to_desktop)};
    }
};

// Passes itself to PlainModule so the shared rules can reach this class's own field list; no
// behaviour is overridden here.
class Audio final : public PlainModule<Audio> {
public:
    static constexpr std::string_view kName = "audio";

    std::string version;
    // Absent when a record carries no "soundeffect"; see MergeValue for how that merges.
    std::optional<SoundEffect> soundeffect;

    // The flags count as one entry at this level and are listed by SoundEffect::Fields(), so a new
    // sound event changes that list and not this one.
    static constexpr auto Fields() {
        return std::tuple{F("version", &Audio::version), F("soundeffect", &Audio::soundeffect)};
    }
};

}  // namespace tavrin::sync::modules
