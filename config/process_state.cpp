#include "config/process_state.h"

#include <unistd.h>

#include <atomic>

// Constant-initialised, so that items may register during any file's dynamic initialisation.
constinit process_state_item* process_state_item::s_first = nullptr;

namespace {

// Set in the child of a fork, cleared when the child starts the plug-in itself.
std::atomic<bool> s_inherited_from_fork{false};

}  // namespace

process_state_item::process_state_item(const char* name) noexcept
    : name_(name), built_in_(::getpid()), next_(s_first) {
    s_first = this;
}

process_state_item::~process_state_item() {
    for (process_state_item** link = &s_first; *link != nullptr; link = &(*link)->next_) {
        if (*link == this) {
            *link = next_;
            return;
        }
    }
}

bool process_state_item::built_here() const noexcept {
    return built_in_ == ::getpid();
}

void process_state_item::rebuilt_here() noexcept {
    built_in_ = ::getpid();
}

void forget_process_state_after_fork() noexcept {
    s_inherited_from_fork.store(true);
    for (process_state_item* item = process_state_item::s_first; item != nullptr;
         item = item->next_) {
        item->forget_after_fork();
    }
}

bool inherited_from_fork() noexcept {
    return s_inherited_from_fork.load();
}

void clear_inherited_from_fork() noexcept {
    s_inherited_from_fork.store(false);
}
