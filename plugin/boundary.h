#pragma once
// The one place where failures meet the host: every slot body runs inside `guarded`, which
// turns any exception into a result code and logs it once. Nothing may unwind into the host.

#include <cstdint>
#include <exception>
#include <new>

#include "config/codes.h"
#include "plugin/plugin_api.h"
#include "rest/command_deadline.h"

namespace boundary {

/// Logs an exception that reached the boundary; never throws.
void log_escaped(const char* slot, const char* what) noexcept;

template <auto Fn>
struct guarded;

template <typename... Args, std::uint32_t (*Fn)(Args...)>
struct guarded<Fn> {
    static std::uint32_t call(Args... args) noexcept {
        try {
            const command_deadline_scope deadline;  // the optional bound of this host call
            return Fn(args...);
        } catch (const std::bad_alloc& e) {
            log_escaped(__PRETTY_FUNCTION__, e.what());
            return RC_MEMORY_ALLOCATION;
        } catch (const std::exception& e) {
            log_escaped(__PRETTY_FUNCTION__, e.what());
            return RC_GENERAL_ERROR;
        } catch (...) {
            log_escaped(__PRETTY_FUNCTION__, "unknown exception");
            return RC_GENERAL_ERROR;
        }
    }
};

// Slots without a result (buffer release) swallow whatever happens.
template <typename... Args, void (*Fn)(Args...)>
struct guarded<Fn> {
    static void call(Args... args) noexcept {
        try {
            Fn(args...);
        } catch (...) {
            log_escaped(__PRETTY_FUNCTION__, "exception in a slot without result");
        }
    }
};

/// A slot as the host's table holds it: the function behind the guard, as an untyped entry
/// the host casts back to the slot's type.
template <auto Fn>
plugin_slot_t slot() {
    return reinterpret_cast<plugin_slot_t>(&guarded<Fn>::call);
}

}  // namespace boundary
