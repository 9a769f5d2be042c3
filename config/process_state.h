#pragma once
// Process-wide state, and what the child of a fork does with it.
//
// A forked child has only the thread that called fork. Whatever another thread of the parent's
// held or was changing at that moment (a lock, a map in the middle of an insert, a worker's
// handle) would stay that way in the child for ever. So every process-wide object the child must
// not take over is registered here by its declaration, and the plug-in's fork handler forgets
// them all with one call: each is built afresh over the parent's, which is neither read nor
// destroyed (a few bytes lost once per fork). Forgetting waits for nothing and takes no lock, and
// each item touches only its own object, so the order does not matter.
//
// Three kinds of item:
//   process_local<T>  a T the child builds afresh, T() over the parent's: locks, tables, handles.
//                     Reached through * and ->.
//   fork_aware<T>     an object that is a T and knows which parts of itself a child forgets
//                     (T::forget_after_fork()): for tables other folders use as a T.
//   fork_reset        a function, for what is neither: the forking thread's own thread-locals,
//                     an object that keeps part of itself, storage that is never destroyed.
// A process-wide variable the child may keep (a setting settled once, a test seam) stays a plain
// s_ variable with a comment saying why.

#include <sys/types.h>

#include <new>
#include <utility>

/// One registered piece of process state. Items are process-wide objects: they register as
/// they are built at static initialisation and leave as they are destroyed at exit or unload,
/// both on one thread, so the list needs no lock (which a child could find held).
class process_state_item {
  public:
    process_state_item(const process_state_item&) = delete;
    process_state_item& operator=(const process_state_item&) = delete;

    const char* name() const noexcept { return name_; }
    /// Whether this process built the object, or rebuilt it after the fork that made the
    /// process: false in a forked child for an item whose state is still the parent's.
    bool built_here() const noexcept;

    /// The registered items, newest first.
    static const process_state_item* first() noexcept { return s_first; }
    const process_state_item* next() const noexcept { return next_; }

  protected:
    explicit process_state_item(const char* name) noexcept;
    ~process_state_item();
    /// Said by an item once it has forgotten the parent's state.
    void rebuilt_here() noexcept;

  private:
    friend void forget_process_state_after_fork() noexcept;
    virtual void forget_after_fork() noexcept = 0;

    static process_state_item* s_first;
    const char* name_;
    pid_t built_in_;
    process_state_item* next_;
};

/// A T of this process's own: the child of a fork starts from T(), never from the parent's.
template <typename T>
class process_local final : private process_state_item {
  public:
    explicit process_local(const char* name) : process_state_item(name) {}

    T& operator*() noexcept { return value_; }
    const T& operator*() const noexcept { return value_; }
    T* operator->() noexcept { return &value_; }
    const T* operator->() const noexcept { return &value_; }

  private:
    void forget_after_fork() noexcept override {
        new (&value_) T();
        rebuilt_here();
    }

    T value_{};
};

/// A process-wide T that knows what of itself the child of a fork forgets: its
/// forget_after_fork() runs there. Used as a T.
template <typename T>
class fork_aware final : private process_state_item, public T {
  public:
    template <typename... Args>
    explicit fork_aware(const char* name, Args&&... args)
        : process_state_item(name), T(std::forward<Args>(args)...) {}

  private:
    void forget_after_fork() noexcept override {
        T::forget_after_fork();
        rebuilt_here();
    }
};

/// A function the child of a fork runs to forget what is the parent's.
class fork_reset final : private process_state_item {
  public:
    using forget_t = void (*)() noexcept;
    fork_reset(const char* name, forget_t forget) noexcept
        : process_state_item(name), forget_(forget) {}

  private:
    void forget_after_fork() noexcept override {
        forget_();
        rebuilt_here();
    }

    forget_t forget_;
};

/// For the fork handler, in the child: forgets every registered item and marks the process as
/// inherited from a fork.
void forget_process_state_after_fork() noexcept;

/// True in the child of a fork until its own start-up clears it: what the process has of the
/// plug-in (connections, tunnels, sessions, the application id) is the parent's, and commands
/// answer RC_TOKEN_STATE_INVALID without sending anything.
bool inherited_from_fork() noexcept;
void clear_inherited_from_fork() noexcept;
