#pragma once

class PObject;

// A handler of one local command. Handlers keep no data: the dispatcher makes
// a fresh one from the registered prototype for every request and deletes it
// afterwards.
class ServiceHandler {
public:
    virtual ~ServiceHandler() = default;
    // A new object of the handler's own class, owned by the caller.
    virtual ServiceHandler *clone() const = 0;
    // Fills the response, which the daemon sends whatever this returns:
    // 0 on success, negative on failure.
    virtual int handle(const PObject &request, PObject &response) = 0;

protected:
    ServiceHandler() = default;
    ServiceHandler(const ServiceHandler &) = default;
    ServiceHandler &operator=(const ServiceHandler &) = default;
};
