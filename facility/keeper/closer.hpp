// SPDX-License-Identifier: GPL-2.0-or-later
// Descriptors closed by a thread of their own, for a close that may wait in the kernel.
#pragma once

namespace dravelune {

// Closes fd soon, off the caller's thread; at once, on it, when that thread cannot be had or is behind.
void close_later(int fd);

} // namespace dravelune
