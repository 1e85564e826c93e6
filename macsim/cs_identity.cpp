/*
 * Backs the identity calls with small MacsimCF objects told apart by dynamic_cast, so a reference
 * of the wrong type, or a null one, makes a call return null, zero or false. A query stores its
 * name, method and class. Executing it sends an identity_query call through simRequest and keeps
 * the returned names. Copying the results wraps each name in a new Identity inside a new Array.
 * Authenticating sends the identity's name and the password text as an authenticate_user call.
 */
#include "macsim/cs_identity.h"

#include "macsim/cf_object.h"
#include "macsim/sim_link.h"

#include <json/value.h>

#include <string>
#include <vector>

namespace {

// Holds one reference to each item and releases them all in its destructor, so releasing the array
// frees identities nobody else retained.
struct Array : MacsimCF {
    ~Array() override {
        for (const MacsimCF *item : items) {
            CFRelease(item);
        }
    }
    std::vector<const MacsimCF *> items;
};

struct Identity : MacsimCF {
    std::string name;
};

// Carries no data; the query constructor checks only that its pointer is not null.
struct Authority : MacsimCF {};

struct Query : MacsimCF {
    std::string name;
    CSIdentityQueryStringComparisonMethod method = kCSIdentityQueryStringEquals;
    CSIdentityClass identityClass = kCSIdentityClassUser;
    std::vector<std::string> found;
};

const std::string *textOf(CFStringRef string) {
    // dynamic_cast yields null for a reference of another type, which the callers treat as bad
    // input.
    const auto *text = dynamic_cast<const macsim::cf::Text *>(string);
    return text != nullptr ? &text->text : nullptr;
}

} // namespace

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char *text, CFStringEncoding encoding) {
    if (text == nullptr || encoding != kCFStringEncodingUTF8) {
        return nullptr;
    }
    return new macsim::cf::Text(text);
}

CFIndex CFArrayGetCount(CFArrayRef array) {
    const auto *items = dynamic_cast<const Array *>(array);
    return items != nullptr ? static_cast<CFIndex>(items->items.size()) : 0;
}

const void *CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
    const auto *items = dynamic_cast<const Array *>(array);
    if (items == nullptr || index < 0 || static_cast<size_t>(index) >= items->items.size()) {
        return nullptr;
    }
    return items->items[static_cast<size_t>(index)];
}

CSIdentityAuthorityRef CSGetDefaultIdentityAuthority() {
    // One reference that is never given back keeps it alive for the process.
    static Authority *const authority = new Authority;
    return authority;
}

CSIdentityQueryRef CSIdentityQueryCreateForName(CFAllocatorRef, CFStringRef name,
                                                CSIdentityQueryStringComparisonMethod method,
                                                CSIdentityClass identityClass,
                                                CSIdentityAuthorityRef authority) {
    const std::string *text = textOf(name);
    // The authority is checked only for null, not for its type.
    if (text == nullptr || authority == nullptr) {
        return nullptr;
    }
    auto *query = new Query;
    query->name = *text;
    query->method = method;
    query->identityClass = identityClass;
    return query;
}

Boolean CSIdentityQueryExecute(CSIdentityQueryRef query, CSIdentityQueryFlags, CFErrorRef *error) {
    if (error != nullptr) {
        *error = nullptr;
    }
    auto *state = dynamic_cast<Query *>(query);
    if (state == nullptr) {
        return false;
    }
    // Cleared before asking, so a failed execution leaves no results from an earlier one.
    state->found.clear();
    Json::Value request;
    request["op"] = "call";
    request["call"] = "identity_query";
    request["name"] = state->name;
    // The method and class are sent as numbers for the simulated Mac to apply.
    request["method"] = static_cast<Json::Int>(state->method);
    request["class"] = static_cast<Json::Int>(state->identityClass);
    Json::Value reply;
    std::string failure;
    if (!macsim::simRequest(request, reply, failure) || reply["result"].asInt() != 0) {
        return false;
    }
    // A reply without a "names" array adds nothing.
    for (const Json::Value &name : reply["names"]) {
        state->found.push_back(name.asString());
    }
    return true;
}

CFArrayRef CSIdentityQueryCopyResults(CSIdentityQueryRef query) {
    const auto *state = dynamic_cast<const Query *>(query);
    // Always returns a new array, which the caller releases; it is empty when the argument is not
    // a Query or the query has not run successfully.
    auto *array = new Array;
    if (state != nullptr) {
        for (const std::string &name : state->found) {
            // Each call makes fresh Identity objects, so two copies of the results share none.
            auto *identity = new Identity;
            identity->name = name;
            array->items.push_back(identity);
        }
    }
    return array;
}

Boolean CSIdentityAuthenticateUsingPassword(CSIdentityRef identity, CFStringRef password) {
    const auto *user = dynamic_cast<const Identity *>(identity);
    const std::string *text = textOf(password);
    if (user == nullptr || text == nullptr) {
        return false;
    }
    Json::Value request;
    request["op"] = "call";
    request["call"] = "authenticate_user";
    request["user"] = user->name;
    request["password"] = *text;
    Json::Value reply;
    std::string failure;
    // True only when the link works, the call's result is 0 and "valid" is true.
    return macsim::simRequest(request, reply, failure) && reply["result"].asInt() == 0 &&
           reply["valid"].asBool();
}
