// A mount namespace of the test process's own, for tests that mount a small tmpfs to meet a full
// file system. Where the system refuses one (a chroot refuses user namespaces, an unprivileged
// user without them cannot have a mount namespace at all), a test skips and says why.
#pragma once

#include <string>

namespace spoolchunk::test {

// Enters a mount namespace in which this process may mount, its mounts private to it: a user
// and mount namespace, as root of it, where the system allows one (the process must have a
// single thread); otherwise, as root, a mount namespace alone. Returns "" once inside, or why
// the system refused both. It allocates nothing, so that a forked child of a threaded program
// may call it.
std::string enter_private_mount_namespace();

// Why this process could not enter a private mount namespace, or "" when it could: the same
// attempt made in a forked child, so that the caller stays where it is. For tests that mount in
// a child of their own (a death test) and decide in the parent whether to skip.
std::string private_mount_namespace_refusal();

} // namespace spoolchunk::test
