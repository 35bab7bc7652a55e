/*
 * Translates between the sync service's JSON records and GNOME's GSettings keys, with a fill and a
 * plan function per module, joined in the table that Modules returns. Fill writes live values into
 * a record and leaves its other fields alone. Plan validates a record and returns the key writes
 * it calls for, without performing them; a field that is absent or null calls for none. Where the
 * record and GNOME mean the same thing, fill keeps the record's own spelling, so a round trip does
 * not look like a change.
 */
#include "bridge/mapping.h"

#include <pango/pango.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "common/digest.h"
#include "common/file_io.h"

namespace tavrin::bridge {

namespace {

const char* kIface = "org.gnome.desktop.interface";
const char* kBackground = "org.gnome.desktop.background";
const char* kMouse = "org.gnome.desktop.peripherals.mouse";
const char* kTouchpad = "org.gnome.desktop.peripherals.touchpad";
const char* kScreensaver = "org.gnome.desktop.screensaver";
const char* kSession = "org.gnome.desktop.session";
const char* kSound = "org.gnome.desktop.sound";
const char* kShell = "org.gnome.shell";

KeyRef K(const char* schema, const char* key) { return {schema, key}; }

// The g_variant_new functions return a floating reference; sinking it gives the GVariantPtr a
// reference of its own to release.
KeyWrite W(KeyRef ref, GVariant* floating) { return {std::move(ref), GVariantPtr(g_variant_ref_sink(floating))}; }

std::unexpected<Error> Bad(const std::string& module, const std::string& what) {
    return Fail(fmt::format("invalid {} record: {}", module, what));
}

// A field that is present must have the expected shape; absent or null means "not given".
bool Given(const Json& rec, const char* field) { return rec.is_object() && rec.contains(field) && !rec[field].is_null(); }

// ---- fonts: parsed and written by Pango, never by splitting text -----------------------

struct FontDescFree {
    void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};
using FontDesc = std::unique_ptr<PangoFontDescription, FontDescFree>;

// Pango returns a description even for empty text, with the missing parts unset, so callers need
// no null check.
FontDesc ParseFont(const std::string& text) { return FontDesc(pango_font_description_from_string(text.c_str())); }

std::string FontText(const PangoFontDescription* d) {
    GCharPtr s(pango_font_description_to_string(d));
    return s.get();
}

std::string Family(const std::string& text) {
    const FontDesc d = ParseFont(text);
    const char* f = pango_font_description_get_family(d.get());
    // The family name belongs to d, so it is copied into the returned string before d is freed.
    // "Cantarell Bold 11" gives "Cantarell".
    return f ? f : "";
}

// The size in points (Pango keeps 1/1024 of a point).
double Points(const std::string& text) {
    // "Cantarell 11" is held as 11264 units, and 11264 / 1024 gives 11. A description without a
    // size gives 0.
    return static_cast<double>(pango_font_description_get_size(ParseFont(text).get())) / PANGO_SCALE;
}

// Rounds to the nearest unit: 10.4 points are 10649.6 units, stored as 10650, which reads back as
// 10.400390625.
int PangoUnits(double points) { return static_cast<int>(std::lround(points * PANGO_SCALE)); }

// Largest size written: far beyond any real font, far below Pango's integer limit.
constexpr double kMaxPoints = 1000;

// ---- appearance ------------------------------------------------------------------------

void FillAppearance(Json& rec, SettingsKeys& keys) {
    rec["gtk"] = keys.ReadString(K(kIface, "gtk-theme"));
    rec["icon"] = keys.ReadString(K(kIface, "icon-theme"));
    rec["cursor"] = keys.ReadString(K(kIface, "cursor-theme"));
    const std::string font = keys.ReadString(K(kIface, "font-name"));
    rec["font_standard"] = Family(font);
    // Pango rounds to 1/1024 point; a kept size that rounds to GNOME's is reported as
    // kept, so a size passing through comes back exactly as it was given.
    const double points = Points(font);
    // A kept 10.4 and GNOME's 10.400390625 both come to 10650 units, so 10.4 stays. A kept 11
    // against GNOME's 12 is 11264 against 12288 and is replaced.
    if (!(rec.contains("font_size") && rec["font_size"].is_number() &&
          PangoUnits(rec["font_size"].get<double>()) == PangoUnits(points)))
        rec["font_size"] = points;
    rec["font_monospace"] = Family(keys.ReadString(K(kIface, "monospace-font-name")));
}

// Checks the record field by field and stops at the first bad one; the writes gathered so far are
// then dropped with out, so a record is never half planned.
Result<std::vector<KeyWrite>> PlanAppearance(const Json& rec, SettingsKeys& keys) {
    std::vector<KeyWrite> out;
    // An empty name is an unset one: GNOME keeps its own.
    for (auto [field, key] : {std::pair {"gtk", "gtk-theme"}, {"icon", "icon-theme"}, {"cursor", "cursor-theme"}}) {
        if (!Given(rec, field)) continue;
        if (!rec[field].is_string()) return Bad("appearance", fmt::format("\"{}\" is not a string", field));
        const std::string v = rec[field].get<std::string>();
        if (!v.empty()) out.push_back(W(K(kIface, key), g_variant_new_string(v.c_str())));
    }
    // Family and size share GNOME's one font-name key, so both are collected first and written as
    // a single value.
    std::string family, mono;
    double size = 0;
    if (Given(rec, "font_standard")) {
        if (!rec["font_standard"].is_string()) return Bad("appearance", "\"font_standard\" is not a string");
        family = rec["font_standard"].get<std::string>();
    }
    if (Given(rec, "font_monospace")) {
        if (!rec["font_monospace"].is_string()) return Bad("appearance", "\"font_monospace\" is not a string");
        mono = rec["font_monospace"].get<std::string>();
    }
    if (Given(rec, "font_size")) {
        if (!rec["font_size"].is_number()) return Bad("appearance", "\"font_size\" is not a number");
        size = rec["font_size"].get<double>();
        // 0 is the size of a record that never had one; GNOME keeps its own then.
        if (!std::isfinite(size) || size < 0 || size > kMaxPoints)
            return Fail(fmt::format("font size {} is out of range (0 to {} points)", size, kMaxPoints));
    }
    // The rest of each description (style, weight, and for the monospace font its size)
    // stays as GNOME has it.
    if (!family.empty() || size > 0) {
        // The current value is the base: with only a size of 12 given, "Cantarell Bold 11" becomes
        // "Cantarell Bold 12".
        const std::string now = keys.ReadString(K(kIface, "font-name"));
        FontDesc d = ParseFont(now);
        if (!family.empty()) pango_font_description_set_family(d.get(), family.c_str());
        if (size > 0) pango_font_description_set_size(d.get(), PangoUnits(size));
        const std::string text = FontText(d.get());
        if (text != now) out.push_back(W(K(kIface, "font-name"), g_variant_new_string(text.c_str())));
    }
    // font_size is not applied here: "Monospace 10" with the family "Hack" becomes "Hack 10".
    if (!mono.empty()) {
        const std::string now = keys.ReadString(K(kIface, "monospace-font-name"));
        FontDesc d = ParseFont(now);
        pango_font_description_set_family(d.get(), mono.c_str());
        const std::string text = FontText(d.get());
        if (text != now) out.push_back(W(K(kIface, "monospace-font-name"), g_variant_new_string(text.c_str())));
    }
    return out;
}

// ---- background: workspace 0 ------------------------------------------------------------

// Where a "file://" URI or a bare path points.
std::string Place(const std::string& uri) { return uri.rfind("file://", 0) == 0 ? uri.substr(7) : uri; }

// The MD5 of the image at a "file://" URI or bare absolute path, when it can be read.
std::optional<std::string> ImageSum(const std::string& uri) {
    const std::string path = Place(uri);
    if (path.empty() || path[0] != '/') return std::nullopt;
    auto content = ReadWholeFile(path);
    if (!content) return std::nullopt;
    return Md5Hex(*content);
}

// Reports picture-uri as element 0 of both lists and leaves later elements as they were kept. The
// dark variant is not consulted, as the record has room for one image only.
void FillBackground(Json& rec, SettingsKeys& keys) {
    std::string uri = keys.ReadString(K(kBackground, "picture-uri"));
    // On a record that can be modified, operator[] adds a missing field as null, so this one test
    // covers absent, null and wrongly typed fields.
    if (!rec["background_uris"].is_array()) rec["background_uris"] = Json::array();
    if (!rec["workspace"].is_array()) rec["workspace"] = Json::array();
    Json& uris = rec["background_uris"];
    Json& ws = rec["workspace"];
    // The same place keeps the spelling the record gave it (a bare path stays one).
    if (!uris.empty() && uris[0].is_string() && Place(uris[0].get<std::string>()) == Place(uri))
        uri = uris[0].get<std::string>();
    if (uris.empty()) uris.push_back(uri);
    else uris[0] = uri;
    if (!ws.empty() && ws[0].is_object() && ws[0].contains("uri") && ws[0]["uri"].is_string() &&
        Place(ws[0]["uri"].get<std::string>()) == Place(uri)) {
        // Same place: the entry keeps its cloud name; the sum follows the file's content.
        if (auto sum = ImageSum(uri)) ws[0]["md5"] = *sum;
        return;
    }
    // A new image; an unreadable one is named by its last element, as the sync service does.
    Json entry = {{"uri", uri}, {"cloud_name", "workspace0"},
                  {"md5", ImageSum(uri).value_or(uri.substr(uri.find_last_of('/') + 1))}};
    if (ws.empty()) ws.push_back(std::move(entry));
    else ws[0] = std::move(entry);
}

// The first of background_uris decides; the first workspace entry is used only when that list
// gives no URI. Without either, the plan is empty and still a success.
Result<std::vector<KeyWrite>> PlanBackground(const Json& rec, SettingsKeys&) {
    std::string uri;
    if (Given(rec, "background_uris")) {
        if (!rec["background_uris"].is_array()) return Bad("background", "\"background_uris\" is not a list");
        // All elements are checked although only the first is used, because Set keeps the whole
        // record and Get later hands it back.
        for (const auto& u : rec["background_uris"])
            if (!u.is_string()) return Bad("background", "\"background_uris\" holds a value that is not a string");
        if (!rec["background_uris"].empty()) uri = rec["background_uris"][0].get<std::string>();
    }
    if (Given(rec, "workspace")) {
        if (!rec["workspace"].is_array()) return Bad("background", "\"workspace\" is not a list");
        for (const auto& e : rec["workspace"])
            if (!e.is_object() || (e.contains("uri") && !e["uri"].is_string()))
                return Bad("background", "\"workspace\" holds an entry that is not a file entry");
        // An entry may lack "uri"; value() then gives the empty string, which means no image.
        if (uri.empty() && !rec["workspace"].empty()) uri = rec["workspace"][0].value("uri", "");
    }
    std::vector<KeyWrite> out;
    if (uri.empty()) return out;
    // GNOME's URIs are URIs; the record also allows a bare absolute path.
    if (uri[0] == '/') uri = "file://" + uri;
    out.push_back(W(K(kBackground, "picture-uri"), g_variant_new_string(uri.c_str())));
    // GNOME chooses between the two keys by colour scheme, so writing both shows the image in the
    // light and the dark style.
    out.push_back(W(K(kBackground, "picture-uri-dark"), g_variant_new_string(uri.c_str())));
    return out;
}

// ---- peripherals ------------------------------------------------------------------------

void FillPeripherals(Json& rec, SettingsKeys& keys) {
    for (auto [field, schema] : {std::pair {"mouse", kMouse}, {"touchpad", kTouchpad}}) {
        // Replaced only when it is not an object, so other settings kept beside natural_scroll
        // survive.
        if (!rec[field].is_object()) rec[field] = Json::object();
        rec[field]["natural_scroll"] = keys.ReadBool(K(schema, "natural-scroll"));
    }
}

Result<std::vector<KeyWrite>> PlanPeripherals(const Json& rec, SettingsKeys&) {
    std::vector<KeyWrite> out;
    for (auto [field, schema] : {std::pair {"mouse", kMouse}, {"touchpad", kTouchpad}}) {
        if (!Given(rec, field)) continue;
        if (!rec[field].is_object()) return Bad("peripherals", fmt::format("\"{}\" is not an object", field));
        // A device object without this field is valid and leaves that device's key alone.
        if (!Given(rec[field], "natural_scroll")) continue;
        if (!rec[field]["natural_scroll"].is_boolean())
            return Bad("peripherals", fmt::format("\"{}.natural_scroll\" is not a boolean", field));
        out.push_back(W(K(schema, "natural-scroll"), g_variant_new_boolean(rec[field]["natural_scroll"].get<bool>())));
    }
    return out;
}

// ---- screensaver ------------------------------------------------------------------------

void FillScreensaver(Json& rec, SettingsKeys& keys) {
    rec["lock_screen_at_awake"] = keys.ReadBool(K(kScreensaver, "lock-enabled"));
    // Widened to 64 bits because the key can hold up to 4294967295, more than a signed 32-bit
    // number.
    rec["line_power_delay"] = static_cast<int64_t>(keys.ReadUint(K(kSession, "idle-delay")));
}

Result<std::vector<KeyWrite>> PlanScreensaver(const Json& rec, SettingsKeys&) {
    std::vector<KeyWrite> out;
    if (Given(rec, "lock_screen_at_awake")) {
        if (!rec["lock_screen_at_awake"].is_boolean()) return Bad("screensaver", "\"lock_screen_at_awake\" is not a boolean");
        out.push_back(W(K(kScreensaver, "lock-enabled"), g_variant_new_boolean(rec["lock_screen_at_awake"].get<bool>())));
    }
    if (Given(rec, "line_power_delay")) {
        const Json& v = rec["line_power_delay"];
        // 60 passes, while 60.0 and "60" do not. The parser stores non-negative integers as
        // unsigned and negative ones as signed, so the range test below reads each in its own
        // type: 18446744073709551615 read as signed would turn into -1.
        if (!v.is_number_integer()) return Bad("screensaver", "\"line_power_delay\" is not a whole number");
        // Both are seconds; GNOME's key holds an unsigned 32-bit count.
        if (v.is_number_unsigned() ? v.get<uint64_t>() > std::numeric_limits<uint32_t>::max()
                                   : (v.get<int64_t>() < 0 || v.get<int64_t>() > std::numeric_limits<uint32_t>::max()))
            return Fail(fmt::format("line_power_delay {} is out of range (0 to {} seconds)", v.dump(),
                                    std::numeric_limits<uint32_t>::max()));
        // The value is at most 4294967295 by now, so neither cast changes it.
        out.push_back(W(K(kSession, "idle-delay"), g_variant_new_uint32(static_cast<uint32_t>(v.get<int64_t>()))));
    }
    return out;
}

// ---- audio ------------------------------------------------------------------------------

void FillAudio(Json& rec, SettingsKeys& keys) {
    // Only "enabled" has a GNOME key; the switches for single sounds stay as kept.
    if (!rec["soundeffect"].is_object()) rec["soundeffect"] = Json::object();
    rec["soundeffect"]["enabled"] = keys.ReadBool(K(kSound, "event-sounds"));
}

Result<std::vector<KeyWrite>> PlanAudio(const Json& rec, SettingsKeys&) {
    std::vector<KeyWrite> out;
    // A record without this object, or without "enabled" in it, is valid and plans no write.
    if (!Given(rec, "soundeffect")) return out;
    if (!rec["soundeffect"].is_object()) return Bad("audio", "\"soundeffect\" is not an object");
    if (!Given(rec["soundeffect"], "enabled")) return out;
    if (!rec["soundeffect"]["enabled"].is_boolean()) return Bad("audio", "\"soundeffect.enabled\" is not a boolean");
    out.push_back(W(K(kSound, "event-sounds"), g_variant_new_boolean(rec["soundeffect"]["enabled"].get<bool>())));
    return out;
}

// ---- dock -------------------------------------------------------------------------------

// GNOME's IDs of the entries. An entry that is neither an ID nor a path to a .desktop file
// names nothing GNOME can show; it is left out here and stays in the kept record.
Result<std::vector<std::string>> DockIDs(const Json& apps) {
    if (!apps.is_array()) return Fail("invalid dock record: \"docked_apps\" is not a list");
    std::vector<std::string> ids;
    for (const auto& a : apps) {
        if (!a.is_string()) return Fail("invalid dock record: \"docked_apps\" holds a value that is not a string");
        // IDs keep the order of the list, since it is the order of the icons. An entry with no
        // usable ID is skipped, whereas a value that is not a string refuses the whole record.
        if (std::string id = DesktopFileID(a.get<std::string>()); !id.empty()) ids.push_back(std::move(id));
    }
    return ids;
}

void FillDock(Json& rec, SettingsKeys& keys) {
    // Kept "/usr/share/applications/org.gnome.Nautilus.desktop" and the favourite
    // "org.gnome.Nautilus.desktop" give the same ID, so the path stays in the record.
    const std::vector<std::string> fav = keys.ReadStrings(K(kShell, "favorite-apps"));
    // Kept entries that name the same applications stay in the form they came in (paths
    // from the vendor's desktop), so a pass through GNOME changes nothing.
    if (rec.contains("docked_apps"))
        if (auto ids = DockIDs(rec["docked_apps"]); ids && *ids == fav) return;
    // Reached when a favourite was added, removed or moved, as the lists are compared in order,
    // and also when the kept value is not a valid list.
    rec["docked_apps"] = fav;
}

Result<std::vector<KeyWrite>> PlanDock(const Json& rec, SettingsKeys&) {
    std::vector<KeyWrite> out;
    if (!Given(rec, "docked_apps")) return out;
    auto ids = DockIDs(rec["docked_apps"]);
    if (!ids) return std::unexpected(ids.error());
    // strv borrows the text held in ids, so ids must not change until g_variant_new_strv has
    // copied it. The array has no closing null, hence the explicit length. An empty list is valid
    // and clears the favourites.
    std::vector<const char*> strv;
    for (const auto& id : *ids) strv.push_back(id.c_str());
    out.push_back(W(K(kShell, "favorite-apps"), g_variant_new_strv(strv.data(), static_cast<gssize>(strv.size()))));
    return out;
}

// Bridge::Get parses the fresh records with exceptions on, so the joined pieces must form one
// valid JSON object. FillAudio then replaces "enabled"; the other switches go out as false until a
// record is kept.
const char* kFreshAudio =
    R"({"version":"1.0","soundeffect":{"enabled":false,"audio_volume_change":false,"camera_shutter":false,)"
    R"("complete_copy":false,"complete_print":false,"desktop_login":false,"desktop_logout":false,)"
    R"("device_added":false,"device_removed":false,"dialog_error_critical":false,"dialog_error":false,)"
    R"("dialog_error_serious":false,"message":false,"power_plug":false,"power_unplug":false,)"
    R"("power_unplug_battery_low":false,"screen_capture_complete":false,"screen_capture":false,)"
    R"("suspend_resume":false,"system_shutdown":false,"trash_empty":false,"x_tavrin_app_sent_to_desktop":false}})";

}  // namespace

// Gives the desktop file ID of a dock entry, or an empty string when it has none. A bare
// "firefox.desktop" is an ID already; a relative path such as "apps/foo.desktop" has none. For an
// absolute path the ID is the part below a data directory's applications folder, with slashes
// turned into dashes: "/usr/share/applications/kde/foo.desktop" gives "kde-foo.desktop".
std::string DesktopFileID(const std::string& entry) {
    constexpr std::string_view kSuffix = ".desktop";
    // The <= also refuses a bare ".desktop", which has no name before the suffix.
    if (entry.size() <= kSuffix.size() || entry.compare(entry.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
        return "";
    if (entry.find('/') == std::string::npos) return entry;
    if (entry[0] != '/') return "";
    std::vector<std::string> dirs {g_get_user_data_dir()};
    for (const gchar* const* d = g_get_system_data_dirs(); d && *d; ++d) dirs.emplace_back(*d);
    for (std::string dir : dirs) {
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        // Trailing slashes were trimmed so that "/usr/share/" does not give a double slash. The
        // slash at the end keeps "/usr/share/applications-old/x.desktop" from matching.
        dir += "/applications/";
        if (entry.rfind(dir, 0) == 0) {
            std::string id = entry.substr(dir.size());
            for (char& c : id)
                if (c == '/') c = '-';
            return id;
        }
    }
    // Outside the data directories only the file name is left to go by: "/opt/tool/tool.desktop"
    // gives "tool.desktop".
    return entry.substr(entry.find_last_of('/') + 1);
}

// Built on the first call and not changed afterwards, so Bridge can keep pointers to the entries.
// An entry holds the module name, its keys, the fresh record, and the fill and plan functions. A
// key that fill or plan uses must be in the key list, because Start checks and Watch follows only
// the listed ones.
const std::vector<ModuleMap>& Modules() {
    static const std::vector<ModuleMap> modules {
        {"appearance",
         {K(kIface, "gtk-theme"), K(kIface, "icon-theme"), K(kIface, "cursor-theme"), K(kIface, "font-name"),
          K(kIface, "monospace-font-name")},
         R"({"font_size":0,"gtk":"","icon":"","cursor":"","font_standard":"","font_monospace":"","version":"1.0"})",
         FillAppearance, PlanAppearance},
        {"background",
         {K(kBackground, "picture-uri"), K(kBackground, "picture-uri-dark")},
         R"({"version":"1.0","greeter_background":"","background_uris":[],"slide_show":"","slide_show_config":{},)"
         R"("wallpaper_uris":{},"workspace":[],"greeter":null,"wallpaper":{}})",
         FillBackground, PlanBackground},
        {"peripherals",
         {K(kMouse, "natural-scroll"), K(kTouchpad, "natural-scroll")},
         R"({"version":"1.0","mouse":{"natural_scroll":false},"touchpad":{"natural_scroll":false}})",
         FillPeripherals, PlanPeripherals},
        {"screensaver",
         {K(kScreensaver, "lock-enabled"), K(kSession, "idle-delay")},
         R"({"version":"1.0","battery_delay":0,"line_power_delay":0,"lock_screen_at_awake":false,"current":""})",
         FillScreensaver, PlanScreensaver},
        {"audio", {K(kSound, "event-sounds")}, kFreshAudio, FillAudio, PlanAudio},
        {"dock",
         {K(kShell, "favorite-apps")},
         R"({"version":"1.0","icon_size":0,"window_size_efficient":0,"window_size_fashion":0,"display_mode":"",)"
         R"("hide_mode":"","position":"","docked_apps":[],"plugins":{}})",
         FillDock, PlanDock},
    };
    return modules;
}

}  // namespace tavrin::bridge
