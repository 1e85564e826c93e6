#pragma once

#include "service-handlers/service_handler.h"

// The hidden user of Apple-silicon Macs and the full-disk-access permission.

// "check_secure_token": {"device": {"m1_secure_token": bool}}; always 0.
class CheckSecureTokenHandler : public ServiceHandler {
public:
    ServiceHandler *clone() const override { return new CheckSecureTokenHandler(); }
    int handle(const PObject &request, PObject &response) override;
};

// "check_full_disk_access": {"device": {"fda_status": bool}}; always 0. An
// unknown state reads as false: never granted without proof.
class CheckFullDiskAccessHandler : public ServiceHandler {
public:
    ServiceHandler *clone() const override { return new CheckFullDiskAccessHandler(); }
    int handle(const PObject &request, PObject &response) override;
};

// "create_secure_token": has the bundle tool make the hidden user in the name
// of an administrator who is a FileVault user. Failures answer
// {"error": {"error_code": -1 no such user | -2 no admin | -3 no FileVault | -4 other}}.
class CreateSecureTokenHandler : public ServiceHandler {
public:
    ServiceHandler *clone() const override { return new CreateSecureTokenHandler(); }
    int handle(const PObject &request, PObject &response) override;
};

// "remove_secure_token": has the bundle tool remove the hidden user; the
// reply is empty, the result -1 when the tool failed.
class RemoveSecureTokenHandler : public ServiceHandler {
public:
    ServiceHandler *clone() const override { return new RemoveSecureTokenHandler(); }
    int handle(const PObject &request, PObject &response) override;
};
