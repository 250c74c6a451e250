#pragma once

#include <memory>

namespace veltrimora {

// What a reply holds of the reply budget (reply_budget.hpp), given back when the last copy of
// the reply is gone: the writer keeps the reply until its bytes are written out. It is no part
// of the reply's value, so replies compare equal whatever they hold.
struct ReplyHold {
    std::shared_ptr<const void> held;
    friend bool operator==(const ReplyHold&, const ReplyHold&) { return true; }
};

}  // namespace veltrimora
