// The backend's own threads take no signals: started with every signal blocked,
// they leave signals to the interpreter's main thread and interrupt what it
// waits for there.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <system_error>
#include <thread>
#include <utility>

// A thread running function(arguments...) with every signal blocked; an empty
// (not joinable) one when no thread could be made.
template <class Function, class... Arguments>
std::thread signal_free_thread(Function&& function, Arguments&&... arguments) {
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    std::thread thread;
    try {
        thread =
            std::thread(std::forward<Function>(function), std::forward<Arguments>(arguments)...);
    } catch (const std::system_error&) {
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return thread;
}
