/*
 * Defines the result type of kernel calls and the named error values returned by the simulated
 * kernel and its drivers; callers compare a result against these constants, and only zero means
 * success.
 */
#pragma once

#include <libkern/OSTypes.h>

// Result of a kernel call: 0 on success, otherwise one of the error values below.
typedef int32_t IOReturn;

constexpr IOReturn kIOReturnSuccess = 0;
constexpr IOReturn kIOReturnError = static_cast<IOReturn>(0xE00002BCu);
constexpr IOReturn kIOReturnNoMemory = static_cast<IOReturn>(0xE00002BDu);
constexpr IOReturn kIOReturnBadArgument = static_cast<IOReturn>(0xE00002C2u);
constexpr IOReturn kIOReturnNotPrivileged = static_cast<IOReturn>(0xE00002C1u);
constexpr IOReturn kIOReturnExclusiveAccess = static_cast<IOReturn>(0xE00002C5u);
constexpr IOReturn kIOReturnUnsupported = static_cast<IOReturn>(0xE00002C7u);
constexpr IOReturn kIOReturnNotOpen = static_cast<IOReturn>(0xE00002CDu);
constexpr IOReturn kIOReturnNotAttached = static_cast<IOReturn>(0xE00002D9u);
constexpr IOReturn kIOReturnNotWritable = static_cast<IOReturn>(0xE00002E2u);
constexpr IOReturn kIOReturnNotFound = static_cast<IOReturn>(0xE00002F0u);
