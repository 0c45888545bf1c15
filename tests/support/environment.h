#pragma once

#include <cstdlib>
#include <string>

namespace zelko::testing {

// Sets or removes one variable of this process's environment (the C runtimes name the calls
// differently).
inline void SetEnvironment(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

inline void UnsetEnvironment(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

}  // namespace zelko::testing
