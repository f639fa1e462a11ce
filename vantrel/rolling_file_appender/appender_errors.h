// The errors of the rolling log file. Each keeps its fields and makes its text when asked.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "vantrel/errors.h"

namespace vantrel {

// An error about one file: a fixed message naming the file, then the underlying error's text.
class FileOperationError : public ErrorBase {
 public:
  FileOperationError(std::string filename, vantrel::Error err) : Filename(std::move(filename)), Err(std::move(err)) {}
  // The subclass's Format() supplies a pattern whose first verb takes Filename and second takes
  // Err. The text is built on each call. A pattern with another number of verbs shows the
  // formatter's markers, such as "%!s(MISSING)", rather than failing.
  std::string Error() const override { return Sprintf(Format(), Filename, Err); }

  // Public but const, so the fields are fixed at construction and the object cannot be assigned
  // over.
  const std::string Filename;
  const vantrel::Error Err;

 protected:
  // Takes the file name, then the error.
  virtual std::string_view Format() const = 0;
};

class CloseError final : public FileOperationError {
 public:
  using FileOperationError::FileOperationError;
  std::string TypeName() const override { return "CloseError"; }

 protected:
  // With Filename "agent.log" the text is "rolling_file_appender: Failed to close agent.log: "
  // followed by the text of Err.
  std::string_view Format() const override { return "rolling_file_appender: Failed to close %s: %s"; }
};

class OpenError final : public FileOperationError {
 public:
  using FileOperationError::FileOperationError;
  std::string TypeName() const override { return "OpenError"; }

 protected:
  std::string_view Format() const override { return "rolling_file_appender: Failed to open %s: %s"; }
};

class WriteError final : public FileOperationError {
 public:
  using FileOperationError::FileOperationError;
  std::string TypeName() const override { return "WriteError"; }

 protected:
  std::string_view Format() const override { return "rolling_file_appender: Failed to write to %s: %s"; }
};

class EncodeError final : public FileOperationError {
 public:
  using FileOperationError::FileOperationError;
  std::string TypeName() const override { return "EncodeError"; }

 protected:
  std::string_view Format() const override { return "rolling_file_appender: Failed to encode state to %s: %s"; }
};

class DecodeError final : public FileOperationError {
 public:
  using FileOperationError::FileOperationError;
  std::string TypeName() const override { return "DecodeError"; }

 protected:
  std::string_view Format() const override { return "rolling_file_appender: Failed to decode state from %s: %s"; }
};

class StatError final : public FileOperationError {
 public:
  using FileOperationError::FileOperationError;
  std::string TypeName() const override { return "StatError"; }

 protected:
  std::string_view Format() const override { return "rolling_file_appender: Failed to stat %s: %s"; }
};

// It stands apart from FileOperationError because it names two files; its pattern takes the old
// name, the new name, then the error, in that order.
class RenameError final : public ErrorBase {
 public:
  RenameError(std::string old_filename, std::string new_filename, vantrel::Error err)
      : OldFilename(std::move(old_filename)), NewFilename(std::move(new_filename)), Err(std::move(err)) {}
  std::string Error() const override {
    return Sprintf("rolling_file_appender: Failed to rename %s to %s: %s", OldFilename, NewFilename, Err);
  }
  std::string TypeName() const override { return "RenameError"; }

  const std::string OldFilename;
  const std::string NewFilename;
  const vantrel::Error Err;
};

// A failure of the pruning of rotated files, which a rotation ignores.
class MinorRotationError final : public ErrorBase {
 public:
  explicit MinorRotationError(vantrel::Error err) : Err(std::move(err)) {}
  std::string Error() const override {
    // The prefix is joined directly to Err's own text rather than going through the formatter.
    return "rolling_file_appender: minor error while rotating logs: " + Err->Error();
  }
  std::string TypeName() const override { return "MinorRotationError"; }

  const vantrel::Error Err;
};

// It has no fields, so its text never varies.
class NoFileError final : public ErrorBase {
 public:
  std::string Error() const override { return "rolling_file_appender: No log file to write to"; }
  std::string TypeName() const override { return "NoFileError"; }
};

}  // namespace vantrel
