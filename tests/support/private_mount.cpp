#include "private_mount.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace spoolchunk::test {
namespace {

// The step that failed, a static text, and its errno; no step means success. Every field is
// pointer-sized, so that the record has no padding to send uninitialised through a pipe.
struct Refusal {
  const char *step = nullptr;
  long error = 0;
};

Refusal refused(const char *step) {
  return Refusal{step, errno};
}

bool write_file(const char *path, const char *text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const size_t length = strlen(text);
  const bool written = write(fd, text, length) == static_cast<ssize_t>(length);
  return close(fd) == 0 && written;
}

// Mounts made in the new namespace must not propagate back to the one it was copied from.
Refusal make_mounts_private() {
  if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
    return refused("mount (\"/\", MS_REC | MS_PRIVATE)");
  return {};
}

Refusal enter_user_and_mount_namespace() {
  char uid_map[64], gid_map[64];
  snprintf(uid_map, sizeof uid_map, "0 %u 1", static_cast<unsigned>(getuid()));
  snprintf(gid_map, sizeof gid_map, "0 %u 1", static_cast<unsigned>(getgid()));
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
    return refused("unshare (CLONE_NEWUSER | CLONE_NEWNS)");
  if (!write_file("/proc/self/setgroups", "deny") || !write_file("/proc/self/uid_map", uid_map) ||
      !write_file("/proc/self/gid_map", gid_map))
    return refused("writing the user namespace's maps");
  return make_mounts_private();
}

Refusal enter_mount_namespace() {
  if (unshare(CLONE_NEWNS) != 0)
    return refused("unshare (CLONE_NEWNS)");
  return make_mounts_private();
}

std::string describe(const Refusal &user, const Refusal &mount_only, long root) {
  std::string why = std::string("no private mount namespace: ") + user.step +
                    " failed: " + strerror(static_cast<int>(user.error));
  if (root)
    why += std::string("; as root, ") + mount_only.step +
           " failed: " + strerror(static_cast<int>(mount_only.error));
  // A chroot's root is no mount point, so its mounts cannot be made private: a tmpfs mounted
  // there would show in the mount namespace that the chroot shares with the rest of the system.
  if (root && mount_only.error == EINVAL)
    why += " (the root directory is not a mount point, as in a chroot)";
  else
    why += "; a mount namespace without a user namespace needs root";
  return why;
}

// Both attempts; the reasons are kept as static texts and errnos until the caller has left any
// forked child.
struct Attempt {
  Refusal user;
  Refusal mount_only;
  long root = 0;
  bool entered() const { return user.step == nullptr || (root && mount_only.step == nullptr); }
};

Attempt attempt() {
  Attempt result;
  result.root = geteuid() == 0 ? 1 : 0;
  result.user = enter_user_and_mount_namespace();
  if (result.user.step != nullptr && result.root)
    result.mount_only = enter_mount_namespace();
  return result;
}

} // namespace

std::string enter_private_mount_namespace() {
  const Attempt result = attempt();
  return result.entered() ? std::string() : describe(result.user, result.mount_only, result.root);
}

std::string private_mount_namespace_refusal() {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0)
    return std::string("no private mount namespace: pipe2 failed: ") + strerror(errno);
  const pid_t child = fork();
  if (child < 0) {
    close(report[0]);
    close(report[1]);
    return std::string("no private mount namespace: fork failed: ") + strerror(errno);
  }
  if (child == 0) {
    // The child reports its attempt as raw bytes: an Attempt holds only pointers to static
    // texts, which mean the same in the parent.
    const Attempt result = attempt();
    const bool sent = write(report[1], &result, sizeof result) == sizeof result;
    _exit(sent ? 0 : 1);
  }
  close(report[1]);
  Attempt result;
  const bool received = read(report[0], &result, sizeof result) == sizeof result;
  close(report[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!received)
    return "no private mount namespace: the probing child reported nothing";
  return result.entered() ? std::string() : describe(result.user, result.mount_only, result.root);
}

} // namespace spoolchunk::test
