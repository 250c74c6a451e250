#pragma once

// VELTRIMORA_ADDRESS_SANITIZER: 1 when this program is built with the address sanitizer, whose
// allocator keeps freed memory in quarantine and whose operators new and delete must stay in place.
// GCC says so with a macro of its own, clang through __has_feature.

#if defined(__SANITIZE_ADDRESS__)
#define VELTRIMORA_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELTRIMORA_ADDRESS_SANITIZER 1
#endif
#endif

#ifndef VELTRIMORA_ADDRESS_SANITIZER
#define VELTRIMORA_ADDRESS_SANITIZER 0
#endif
