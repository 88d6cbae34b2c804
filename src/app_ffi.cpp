// C entry points of the application's documents, the run gate and setup steps.
#include "pontivex.h"

#include <filesystem>

#include "app.hpp"
#include "app_settings.hpp"
#include "config.hpp"
#include "ffi_handles.hpp"
#include "ffi_support.hpp"
#include "setup.hpp"

// ==== begin: run gate and setup steps ====

struct PxRunGate {
    // One gate per handle, owned by it; px_app_gate_free deletes it.
    app::RunGate value;
};

// Allocation failure is the only way out; the process cannot go on without memory anyway.
extern "C" PxRunGate* px_app_gate_new(void) {
    return ffi::guard<PxRunGate*>(nullptr, [] { return new PxRunGate; });
}

extern "C" void px_app_gate_free(PxRunGate* gate) {
    ffi::guard_void([&] { delete gate; });
}

// A null gate answers false, exactly like a refused action, so the caller cannot tell the two
// apart.
extern "C" bool px_app_gate_action(PxRunGate* gate, uint8_t action) {
    return ffi::guard(false, [&] { return gate && gate->value.action(action); });
}

extern "C" bool px_app_gate_suspend(PxRunGate* gate, uint8_t reason, bool resume) {
    return ffi::guard(false, [&] { return gate && gate->value.suspend(reason, resume); });
}

extern "C" bool px_app_gate_restore(PxRunGate* gate, uint8_t reason) {
    return ffi::guard(false, [&] { return gate && gate->value.restore(reason); });
}

extern "C" bool px_app_gate_resume_pending(PxRunGate* gate) {
    return ffi::guard(false, [&] { return gate && gate->value.resume_pending(); });
}

extern "C" bool px_app_gate_available(PxRunGate* gate) {
    return ffi::guard(false, [&] { return gate && gate->value.available(); });
}

extern "C" uint64_t px_app_gate_ticket(PxRunGate* gate) {
    // A null gate answers 0, the same ticket as a gate that is not running; px_app_gate_valid
    // refuses 0.
    return ffi::guard<uint64_t>(0, [&] { return gate ? gate->value.ticket() : 0; });
}

extern "C" bool px_app_gate_valid(PxRunGate* gate, uint64_t ticket) {
    return ffi::guard(false, [&] { return gate && gate->value.valid(ticket); });
}

extern "C" uint8_t px_app_setup_step(uint8_t step, uint8_t mask) {
    return ffi::guard<uint8_t>(0, [&] { return setup::visible_step(step, mask); });
}

extern "C" bool px_app_setup_can_advance(uint8_t step, uint8_t mask) {
    return ffi::guard(false, [&] { return setup::can_advance(step, mask); });
}

// ==== end: run gate and setup steps ====

// ==== begin: application settings and desk arrangement files ====

namespace {

// The output buffer must hold at least this many bytes, whatever the resulting path's length.
constexpr std::size_t kMinPairPathCapacity = 4096;

std::string_view bytes_view(const std::uint8_t* bytes, std::size_t length) {
    return {reinterpret_cast<const char*>(bytes), length};
}

} // namespace

// AppSettings::load writes a default settings file when none exists, so loading can create the
// file at path.
extern "C" int64_t px_app_settings_load(const char* path, char* out, size_t capacity) {
    return ffi::guard<int64_t>(-1, [&]() -> int64_t {
        auto p = ffi::text_arg(path);
        if (!p) return -1;
        auto settings = app::AppSettings::load(std::filesystem::path(*p));
        if (!settings) return -1;
        // A null or unreadable path, or settings that fail to load or validate, answer -1.
        // Otherwise the answer is what copy_text gives for the compact JSON.
        return ffi::copy_text(app::write_compact(*settings), out, capacity);
    });
}

extern "C" bool px_app_settings_save(const char* path, const uint8_t* json, size_t length) {
    return ffi::guard(false, [&] {
        auto p = ffi::text_arg(path);
        // Over-long input is refused before any parsing. decode validates, and save validates
        // again before writing.
        if (!p || !json || length > app::kMaxSettingsBytes) return false;
        auto settings = app::AppSettings::decode(bytes_view(json, length));
        return settings && app::AppSettings::save(*settings, std::filesystem::path(*p));
    });
}

extern "C" int64_t px_app_desk_load(const char* path, char* out, size_t capacity) {
    return ffi::guard<int64_t>(-1, [&]() -> int64_t {
        auto p = ffi::text_arg(path);
        if (!p) return -1;
        auto desk = config::read_desk_file(std::filesystem::path(*p), true);
        if (!desk) return -1;
        return ffi::copy_text(config::write_compact(*desk), out, capacity);
    });
}

// Each of the three texts must be present and the buffer large enough before prepare_pair runs.
// Any failure answers -1.
extern "C" int64_t px_app_desk_pair_path(const char* base_dir, const char* device_id_a,
                                         const char* device_id_b, char* out, size_t capacity) {
    return ffi::guard<int64_t>(-1, [&]() -> int64_t {
        auto base = ffi::text_arg(base_dir);
        auto a = ffi::text_arg(device_id_a);
        auto b = ffi::text_arg(device_id_b);
        // A capacity under kMinPairPathCapacity is refused before prepare_pair is called, so
        // nothing is prepared for a buffer too small.
        if (!base || !a || !b || !out || capacity < kMinPairPathCapacity) return -1;
        auto path = config::DeskConfig::prepare_pair(std::filesystem::path(*base), *a, *b);
        if (!path) return -1;
        return ffi::copy_text(path->native(), out, capacity);
    });
}

// The checks run in a fixed order, and the first one that fails picks the code. A stale generation
// is reported as PX_DESK_TOPOLOGY_CHANGED even when the JSON is also bad, because the JSON is not
// looked at before the generations.
extern "C" uint8_t px_app_desk_save(const char* path, const uint8_t* json, size_t length,
                                    const PxTopology* local, const PxTopology* remote,
                                    uint64_t local_generation, uint64_t remote_generation) {
    return ffi::guard<uint8_t>(PX_DESK_NOT_WRITTEN, [&]() -> uint8_t {
        auto p = ffi::text_arg(path);
        if (!p || !local || !remote) return PX_DESK_INVALID_INPUT;
        // The generations the caller passes must equal the handles' current ones. A desk built
        // against an earlier topology is refused rather than saved.
        if (local_generation != local->value.generation ||
            remote_generation != remote->value.generation)
            return PX_DESK_TOPOLOGY_CHANGED;
        if (!json || length > config::kMaxDeskFile) return PX_DESK_INVALID_INPUT;
        auto desk = config::read_json(bytes_view(json, length));
        if (!desk || !desk->validate()) return PX_DESK_INVALID_INPUT;
        // The placements must resolve against both the local and the remote topology before
        // anything is written.
        if (!virtual_desk::VirtualDeskV1::resolve(desk->placements, local->value, remote->value))
            return PX_DESK_UNRESOLVED;
        if (!config::DeskConfig::save(*desk, std::filesystem::path(*p))) return PX_DESK_NOT_WRITTEN;
        return PX_DESK_SAVED;
    });
}

// ==== end: application settings and desk arrangement files ====
