#include "VeltrimoraHub/orderly_quit.hpp"

#include <QMetaObject>
#include <QThread>

namespace veltrimora {

OrderlyQuit::OrderlyQuit(Detach detach, QObject* parent)
    : QObject(parent), detach_(std::move(detach)) {}

OrderlyQuit::~OrderlyQuit() {
    if (stopper_.joinable()) stopper_.join();
}

OrderlyQuit::Reply OrderlyQuit::requestQuit() {
    Q_ASSERT(QThread::currentThread() == thread());
    if (terminating_) return Reply::terminateLater;
    terminating_ = true;

    StopOperation stop = detach_ ? detach_() : StopOperation();
    if (!stop) {
        emit mayTerminate();
        return Reply::terminateNow;
    }
    stopper_ = std::thread([this, stop = std::move(stop)] {
        try {
            stop();
        } catch (...) {
            // The application ends all the same; the next launch stops a hub left behind.
        }
        // The destructor joins this thread, so the object is alive here; a queued call to an
        // object destroyed before the GUI thread runs it is dropped.
        QMetaObject::invokeMethod(
            this, [this] { emit mayTerminate(); }, Qt::QueuedConnection);
    });
    return Reply::terminateLater;
}

}  // namespace veltrimora
