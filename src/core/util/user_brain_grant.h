// Whether the brain work running on the current thread may write to the
// per-user (organisation) brain. The server denies it for the duration of a
// request made with a token that is not global, so that no operation reached
// by such a request (conflict resolution falling back to the per-user brain,
// for one) changes memories shared by every repository. Defaults to allowed
// (the local, single-user case).
#pragma once

namespace morvane::util {

// True unless a DenyUserBrainWrites is alive on this thread.
bool user_brain_writes_allowed();

// Denies per-user brain writes on this thread while it lives. Nests. Not
// copyable; create and destroy it on the same thread.
class DenyUserBrainWrites {
 public:
  DenyUserBrainWrites();
  ~DenyUserBrainWrites();
  DenyUserBrainWrites(const DenyUserBrainWrites&) = delete;
  DenyUserBrainWrites& operator=(const DenyUserBrainWrites&) = delete;
};

}  // namespace morvane::util
