// Failure kinds shared by every subsystem. Commands decide which kinds they
// catch and which reach the command-line layer, so the kind carries meaning.
#pragma once

#include <stdexcept>
#include <string>

namespace scrivette {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The object is in a state where the operation cannot run (a missing tool,
// a failed precondition the user can fix).
class InvalidOperationError : public Error {
 public:
  using Error::Error;
};

// Malformed or unsafe input data: bad files, failed validation, cycles.
class InvalidDataError : public Error {
 public:
  using Error::Error;
};

// A bad argument. The message ends with " (Parameter 'name')" when a
// parameter name is given, matching the wording users see elsewhere.
class ArgumentError : public Error {
 public:
  explicit ArgumentError(const std::string& message)
      : Error(message) {}
  ArgumentError(const std::string& message, const std::string& param_name)
      : Error(param_name.empty() ? message
                                 : message + " (Parameter '" + param_name + "')"),
        param_name_(param_name) {}
  const std::string& ParamName() const { return param_name_; }

 private:
  std::string param_name_;
};

class TimeoutError : public Error {
 public:
  using Error::Error;
};

// File-system and stream failures.
class IoError : public Error {
 public:
  using Error::Error;
};

// JSON that cannot be read or does not have the expected shape.
class JsonError : public Error {
 public:
  using Error::Error;
};

class HttpError : public Error {
 public:
  explicit HttpError(const std::string& message, int status = 0)
      : Error(message), status_(status) {}
  int Status() const { return status_; }

 private:
  int status_;
};

class OperationCanceled : public Error {
 public:
  OperationCanceled() : Error("The operation was canceled.") {}
  using Error::Error;
};

}  // namespace scrivette
