#include "VeltrimoraHub/quit_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <array>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace veltrimora {
namespace {

// SIGHUP comes when the terminal the application was started from closes, SIGQUIT from Ctrl+\:
// both would otherwise end the process at once and leave the hub program running on its own.
constexpr std::array<int, 4> quitSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The pipe's write end, read by the handler; -1 while no object is installed.
std::atomic<int> writeEnd{-1};
std::array<struct sigaction, quitSignals.size()> previous{};

extern "C" void onQuitSignal(int number) {
    const int saved = errno;
    const int fd = writeEnd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(number);
        // A full pipe already holds unread requests, and one is all a quit needs.
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(QObject* parent) : QObject(parent) {
    if (writeEnd.load() >= 0) throw std::logic_error("QuitSignals is already installed");
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    readEnd_ = ends[0];
    writeEnd.store(ends[1]);

    for (std::size_t i = 0; i < quitSignals.size(); ++i) {
        struct sigaction action {};
        action.sa_handler = onQuitSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        if (::sigaction(quitSignals[i], &action, &previous[i]) != 0) {
            const int error = errno;
            for (std::size_t j = 0; j < i; ++j)
                ::sigaction(quitSignals[j], &previous[j], nullptr);
            ::close(writeEnd.exchange(-1));
            ::close(readEnd_);
            throw std::system_error(error, std::generic_category(), "sigaction");
        }
    }
    notifier_ = new QSocketNotifier(readEnd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &QuitSignals::drain);
}

QuitSignals::~QuitSignals() {
    for (std::size_t i = 0; i < quitSignals.size(); ++i)
        ::sigaction(quitSignals[i], &previous[i], nullptr);
    delete notifier_;
    ::close(writeEnd.exchange(-1));
    ::close(readEnd_);
}

void QuitSignals::drain() {
    unsigned char numbers[16];
    for (;;) {
        const ssize_t n = ::read(readEnd_, numbers, sizeof numbers);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; ++i)
            emit received(numbers[i]);
    }
}

}  // namespace veltrimora
