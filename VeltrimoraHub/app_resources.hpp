#pragma once

// The application's icons live in a resource file compiled into a static library, which the
// linker drops unless something asks for it: every reader of the resources calls this first.

namespace veltrimora {

void loadAppResources();

}  // namespace veltrimora
