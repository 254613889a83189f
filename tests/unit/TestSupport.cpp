#include "TestSupport.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <stdlib.h>

TTempDir::TTempDir() {
    std::string Template = (std::filesystem::temp_directory_path() / "velahostra-XXXXXX").string();
    if (!mkdtemp(Template.data()))
        throw std::runtime_error("cannot create a temporary directory");
    Dir = Template;
}

TTempDir::~TTempDir() {
    std::error_code Ignored;
    std::filesystem::remove_all(Dir, Ignored);
}

std::string ReadBytes(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    std::ostringstream Buffer;
    Buffer << In.rdbuf();
    return Buffer.str();
}

void WriteBytes(const std::string& Path, const std::string& Bytes) {
    std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
    Out << Bytes;
}

TFixedClock::TFixedClock(TDateTime Value) : Current(Value) {
    DateTime::SetClock([this] { return Current; });
}

TFixedClock::~TFixedClock() { DateTime::SetClock({}); }
