// E-wallet interface: a destructor only. No class implements it, so the
// connection bundle's e-wallet member always stays NULL.
#pragma once

class EWalletAPI {
public:
    EWalletAPI() = default;
    EWalletAPI(const EWalletAPI&) = delete;
    EWalletAPI& operator=(const EWalletAPI&) = delete;
    virtual ~EWalletAPI() = default;
};
