#pragma once

// Lets a long-running search (the parallel connection tests, the connection
// finder) ask whether it should give up early. Implementations must be cheap:
// callers poll between stages and about once a second.
class Aborter {
public:
    virtual ~Aborter() = default;
    virtual bool ShouldAbort() = 0;
};
