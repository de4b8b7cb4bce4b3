/*
 * The denial is a per-thread count, not a flag, so an inner guard's end leaves outer ones in
 * force.
 */
#include "core/util/user_brain_grant.h"

namespace morvane::util {

namespace {
thread_local int deny_depth = 0;
}

bool user_brain_writes_allowed() { return deny_depth == 0; }

DenyUserBrainWrites::DenyUserBrainWrites() { ++deny_depth; }

DenyUserBrainWrites::~DenyUserBrainWrites() { --deny_depth; }

}  // namespace morvane::util
