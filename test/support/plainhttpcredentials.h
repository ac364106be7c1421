#pragma once

#include "creds/httpcredentials.h"

/// HTTP credentials as the programs use them; the library leaves asking the
/// user to them.
class PlainHttpCredentials : public TBK::HttpCredentials
{
public:
    using TBK::HttpCredentials::HttpCredentials;
    void askFromUser() override { emit asked(); }
};
