#pragma once

// A connection to a port of this machine that nothing listens on can meet itself: that port
// lies in the range the kernel picks source ports from, and when it picks that very port the
// two ends open each other and the connect succeeds. Nothing listens there all the same, and
// such a socket, closed as usual, would hold the port for the TIME_WAIT time, keeping out the
// program that wants to listen on it.

namespace veltrimora {

// True when the connected socket's local and remote ends are one; its close is then readied to
// leave nothing on the port (a reset, no TIME_WAIT), and the caller closes it and treats the
// connection as refused.
bool dropIfMetItself(int descriptor);

}  // namespace veltrimora
