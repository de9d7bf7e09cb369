// Small views of the file system and of this process's descriptors and mappings, for the tests
// of both libraries.
#pragma once

#include <glib.h>

#include <cstddef>

#include <optional>
#include <string>
#include <vector>

namespace spoolchunk::test {

// The names in a directory, sorted, without "." and "..".
std::vector<std::string> directory_entries(const std::string &directory);

// The length of a file as stat reports it, or -1 if it does not exist.
long long file_length(const std::string &path);

// The number of descriptors open in this process.
int open_descriptor_count();

// A mapping of this process as the system reports it in /proc/self/maps.
struct MappingInfo {
  guintptr start = 0;
  guintptr end = 0;
  std::string protection; // "rw", "r-", ...
  unsigned long inode = 0;
};

// The mapping that contains an address, if any.
std::optional<MappingInfo> find_mapping(const void *address);

// The protection of the mapping that contains an address, or "" when none does.
std::string mapping_protection(const void *address);

// A file as the system knows it: what stat reports, and what /proc/self/maps names a mapping
// of it by. Taken while the file exists, it still names the file once it has been removed.
struct FileIdentity {
  unsigned int device_major = 0;
  unsigned int device_minor = 0;
  unsigned long inode = 0;
};
std::optional<FileIdentity> identity_of(const std::string &path);

// The number of bytes of this process's address space that map the file, anywhere.
size_t mapped_bytes_of(const FileIdentity &file);

// The system's page size.
guint system_page_size();

} // namespace spoolchunk::test
