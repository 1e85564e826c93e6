#pragma once

#include <IOKit/IOReturn.h>
#include <IOKit/IOTypes.h>
#include <libkern/c++/OSObject.h>

class OSDictionary;
class OSString;

// A node of the simulated registry: attached below one provider, started,
// published, opened by one client at a time, and terminated once.
//
// What the platform does here, in short: attach() links the object below its
// provider and the link holds a reference to both; terminate() marks it
// inactive, stops it and detaches it, synchronously (its clients are not
// terminated with it). Termination is refused for
// an object already inactive (and when a test injects a refusal).
class IOService : public OSObject {
public:
    IOService();

    using OSObject::init;
    virtual bool init(OSDictionary *properties);
    virtual bool start(IOService *provider);
    virtual void stop(IOService *provider);
    virtual bool attach(IOService *provider);
    virtual void detach(IOService *provider);

    // Admits one client at a time; the client that holds it may open again.
    virtual bool open(IOService *forClient, IOOptionBits options = 0, void *arg = nullptr);
    virtual void close(IOService *forClient, IOOptionBits options = 0);
    // With a client: whether that client holds it open; without: whether any does.
    virtual bool isOpen(const IOService *forClient = nullptr) const;

    virtual bool terminate(IOOptionBits options = 0);
    virtual bool terminateClient(IOService *client, IOOptionBits options);
    // Makes the object findable; a block storage device gets its media (diskN).
    virtual void registerService(IOOptionBits options = 0);

    IOService *getProvider() const;
    bool isInactive() const;

    // Properties by key; the object holds a reference to each value.
    bool setProperty(const char *key, OSObject *value);
    bool setProperty(const char *key, const char *text);
    // The value (not retained) or null.
    OSObject *getProperty(const char *key) const;
    void removeProperty(const char *key);

protected:
    ~IOService() override;
    void free() override;

private:
    struct State;
    State *m_state;
};
