#pragma once

#include "macsim/run_loop.h"

// The Core Services identity calls that find a local user by name and check
// its password, answered by the simulated Mac from the users of its
// description. Queries match a user's short name or full name exactly; a
// name that several users carry gives several results, as on the Mac.
// Objects made by Create and Copy calls are freed with CFRelease.

typedef const MacsimCF *CFArrayRef;
typedef MacsimCF *CFErrorRef;
typedef MacsimCF *CSIdentityQueryRef;
typedef const MacsimCF *CSIdentityRef;
typedef const MacsimCF *CSIdentityAuthorityRef;
typedef long CSIdentityQueryStringComparisonMethod;
typedef long CSIdentityClass;
typedef unsigned long CSIdentityQueryFlags;

const CFAllocatorRef kCFAllocatorDefault = nullptr;
const CSIdentityQueryStringComparisonMethod kCSIdentityQueryStringEquals = 1;
const CSIdentityQueryStringComparisonMethod kCSIdentityQueryStringBeginsWith = 2;
const CSIdentityClass kCSIdentityClassUser = 1;
const CSIdentityClass kCSIdentityClassGroup = 2;
const CSIdentityQueryFlags kCSIdentityQueryGenerateUpdateEvents = 1;

// Null for a null text or an encoding other than UTF-8.
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char *text,
                                      CFStringEncoding encoding);
CFIndex CFArrayGetCount(CFArrayRef array);
// Not retained; null outside the array.
const void *CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);

// The local identity store. Owned by the system: never released.
CSIdentityAuthorityRef CSGetDefaultIdentityAuthority();
CSIdentityQueryRef CSIdentityQueryCreateForName(CFAllocatorRef allocator, CFStringRef name,
                                                CSIdentityQueryStringComparisonMethod method,
                                                CSIdentityClass identityClass,
                                                CSIdentityAuthorityRef authority);
// Asks the simulated Mac. False (and no results) when it cannot be asked;
// error may be null.
Boolean CSIdentityQueryExecute(CSIdentityQueryRef query, CSIdentityQueryFlags flags,
                               CFErrorRef *error);
// The identities the last execution found (an empty array before any).
CFArrayRef CSIdentityQueryCopyResults(CSIdentityQueryRef query);
// True when the identity is a user whose password this is.
Boolean CSIdentityAuthenticateUsingPassword(CSIdentityRef identity, CFStringRef password);
