#pragma once

// The one way the running application ends. The quit button, Ctrl+Q and the quit signals all ask
// here. The first request takes the hub runtime away from its owner and stops it on a worker
// thread, since the stop waits for the hub program to end and must never freeze the GUI; the
// application may end only once that stop has returned, so the hub child never outlives it.
// Later requests only wait for the first.

#include <QObject>

#include <functional>
#include <thread>

namespace veltrimora {

class OrderlyQuit final : public QObject {
    Q_OBJECT

  public:
    // Stops the taken runtime; it may block for seconds.
    using StopOperation = std::function<void()>;
    // Takes the runtime from its owner: the operation that stops it, or an empty one when there
    // is no runtime (it never started, or was taken before).
    using Detach = std::function<StopOperation()>;

    enum class Reply {
        terminateNow,    // nothing to stop: `mayTerminate` has been emitted already
        terminateLater,  // a stop is under way: `mayTerminate` follows once it has returned
    };

    explicit OrderlyQuit(Detach detach, QObject* parent = nullptr);
    // Waits for a stop still under way.
    ~OrderlyQuit() override;
    OrderlyQuit(const OrderlyQuit&) = delete;
    OrderlyQuit& operator=(const OrderlyQuit&) = delete;

    // Set by the first request and never cleared: a quit is never cancelled.
    bool terminating() const { return terminating_; }

    // GUI thread only.
    Reply requestQuit();

  signals:
    // Once, on the GUI thread, when the application may end.
    void mayTerminate();

  private:
    Detach detach_;
    bool terminating_ = false;
    std::thread stopper_;
};

}  // namespace veltrimora
