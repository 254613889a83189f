#pragma once

#include <stdexcept>
#include <string>

// A text that cannot be read as the number or date-time it should be.
class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
