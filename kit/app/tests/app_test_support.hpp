#pragma once

// Shared pieces of the application-kit tests: temporary folders and variables, further copies of
// "the application" as real processes, and a listener on the session bus.

#include <dbus/dbus.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kit/app/desktop_names.hpp"
#include "kit/hub/spawned_process.hpp"
#include "kit/hub/tests/temp_folder.hpp"

namespace veltrimora::testing {

namespace fs = std::filesystem;

// Generous: only a broken build waits this long.
constexpr std::chrono::seconds kPatience{30};

// Asks until the condition holds; false when it never did.
template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Sets variables for one scope and puts the old values back.
class ScopedEnvironment {
  public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }
    void set(const char* name, const std::string& value) {
        const char* old = ::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name, value.c_str(), 1);
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A further copy of the application (the test program veltrimora_appkit_copy) with its input and
// output on pipes. Closing its input ends it.
class RunningCopy {
  public:
    explicit RunningCopy(std::vector<std::string> arguments,
                         const fs::path& program = VELTRIMORA_APPKIT_COPY,
                         std::optional<Environment> environment = std::nullopt) {
        int input[2], output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2");
        }
        SpawnOptions options;
        options.program = program;
        options.arguments = std::move(arguments);
        options.environment = std::move(environment);
        options.input = StandardStream::to(input[0]);
        options.output = StandardStream::to(output[1]);
        options.error = StandardStream::inherit();
        try {
            process_ = SpawnedProcess::launch(options);
        } catch (...) {
            for (int fd : {input[0], input[1], output[0], output[1]})
                ::close(fd);
            throw;
        }
        ::close(input[0]);
        ::close(output[1]);
        input_ = input[1];
        output_ = output[0];
    }
    ~RunningCopy() {
        closeInput();
        if (output_ >= 0) ::close(output_);
    }
    RunningCopy(const RunningCopy&) = delete;
    RunningCopy& operator=(const RunningCopy&) = delete;

    pid_t pid() const { return process_->pid(); }
    SpawnedProcess& process() { return *process_; }

    // The next line it writes; nothing once its output has closed.
    std::optional<std::string> readLine() {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        for (;;) {
            pollfd ready{output_, POLLIN, 0};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char c;
            if (::read(output_, &c, 1) != 1) return std::nullopt;
            if (c == '\n') return line;
            line += c;
        }
    }

    void closeInput() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }

    // Closes its input and waits for its end.
    std::optional<Termination> finish() {
        closeInput();
        process_->waitForExit(kPatience);
        return process_->termination();
    }

  private:
    std::unique_ptr<SpawnedProcess> process_;
    int input_ = -1;
    int output_ = -1;
};

// Hears the show-window signal on the session bus.
class ShowWindowListener {
  public:
    // Nothing when there is no session bus.
    static std::unique_ptr<ShowWindowListener> connect() {
        DBusError error;
        dbus_error_init(&error);
        DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
        if (bus == nullptr) {
            dbus_error_free(&error);
            return nullptr;
        }
        dbus_connection_set_exit_on_disconnect(bus, FALSE);
        std::unique_ptr<ShowWindowListener> listener(new ShowWindowListener(bus));
        const std::string rule = "type='signal',interface='" +
                                 std::string(DesktopNames::showWindowInterface) + "',member='" +
                                 std::string(DesktopNames::showWindowMember) + "'";
        // With an error object the call waits until the bus has the rule.
        dbus_bus_add_match(bus, rule.c_str(), &error);
        if (dbus_error_is_set(&error)) {
            dbus_error_free(&error);
            return nullptr;
        }
        return listener;
    }
    ~ShowWindowListener() {
        dbus_connection_close(bus_);
        dbus_connection_unref(bus_);
    }

    // Waits for the next show-window signal; true when one came (from the fixed path, with no
    // arguments).
    bool heard(std::chrono::milliseconds patience = kPatience) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        const std::string path(DesktopNames::showWindowObjectPath);
        const std::string interface(DesktopNames::showWindowInterface);
        const std::string member(DesktopNames::showWindowMember);
        for (;;) {
            while (DBusMessage* message = dbus_connection_pop_message(bus_)) {
                DBusMessageIter arguments;
                const bool match =
                    dbus_message_is_signal(message, interface.c_str(), member.c_str()) &&
                    dbus_message_has_path(message, path.c_str()) &&
                    !dbus_message_iter_init(message, &arguments);
                dbus_message_unref(message);
                if (match) return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            if (!dbus_connection_read_write(bus_,
                                            static_cast<int>(std::min<long>(left.count(), 100)))) {
                return false;
            }
        }
    }

  private:
    explicit ShowWindowListener(DBusConnection* bus) : bus_(bus) {}
    DBusConnection* bus_;
};

// This process's environment with one variable set.
inline Environment environmentWith(const std::string& name, const std::string& value) {
    Environment environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        std::size_t equals = text.find('=');
        if (equals != std::string::npos)
            environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    environment[name] = value;
    return environment;
}

// The suite runs inside a private session bus (scripts/run-tests); elsewhere the bus tests skip.
inline bool insidePrivateSession() {
    const char* flag = ::getenv("VELTRIMORA_KEYRING_TESTS");
    return flag != nullptr && std::string(flag) == "1";
}

}  // namespace veltrimora::testing
