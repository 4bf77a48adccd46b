// A folder of files in memory that logs every step taken on it (write, cut, sync, folder
// sync, create, rename, removal), and the states a power loss may leave at any point of that
// log: what a sync made durable, plus any subset of the steps that were not synced yet.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/TFileStream.h"

namespace fetchwell::test {

struct TDiskStep {
  enum Kind { Create, Write, Cut, Sync, SyncFolder, Rename, Remove };
  Kind What = Write;
  int Inode = 0;
  int64_t Offset = 0;     // Write
  std::string Bytes{};    // Write
  int64_t Size = 0;       // Cut
  std::string Name{};     // Create, Rename (old name), Remove
  std::string NewName{};  // Rename
};

// Names are whole paths; all files live in one folder.
class TRecordingDisk {
 public:
  using TFiles = std::map<std::string, std::string>;  // name -> bytes

  // Files that exist, durably, before the recorded run.
  explicit TRecordingDisk(const TFiles& durable = {}) {
    for (const auto& [name, bytes] : durable) {
      names_[name] = nextInode_;
      durableBytes_[nextInode_] = bytes;
      bytes_[nextInode_++] = bytes;
    }
    durableNames_ = names_;
  }

  const std::vector<TDiskStep>& Log() const { return log_; }
  // The files as the running program sees them.
  TFiles Visible() const {
    TFiles files;
    for (const auto& [name, inode] : names_)
      files[name] = bytes_.at(inode);
    return files;
  }
  int64_t RegularSize(const std::string& name) const {
    const auto found = names_.find(name);
    return found == names_.end() ? -1 : static_cast<int64_t>(bytes_.at(found->second).size());
  }

  TFileOpener Opener();

  // Every state a power loss after the first `steps` steps of the log may leave: the steps
  // that a later sync covered are there; of the others, any subset, each whole or not at all.
  // A write or cut is covered by a sync of its file, a create, rename or removal by a sync of
  // the folder.
  std::vector<TFiles> StatesAfter(size_t steps) const {
    std::map<int, std::string> bytes = durableBytes_;
    std::map<std::string, int> names = durableNames_;
    std::vector<size_t> open;  // steps not covered by a sync
    for (size_t i = 0; i < steps; ++i) {
      const TDiskStep& step = log_[i];
      if (step.What == TDiskStep::Sync || step.What == TDiskStep::SyncFolder) {
        // Everything of its kind before it is durable now, in log order.
        std::vector<size_t> still;
        for (const size_t j : open) {
          if (Covers(step, log_[j])) {
            Apply(log_[j], bytes, names);
          } else {
            still.push_back(j);
          }
        }
        open = still;
      } else {
        open.push_back(i);
      }
    }
    std::vector<TFiles> states;
    const size_t subsets = size_t{1} << open.size();
    for (size_t mask = 0; mask < subsets; ++mask) {
      std::map<int, std::string> b = bytes;
      std::map<std::string, int> n = names;
      for (size_t k = 0; k < open.size(); ++k) {
        if ((mask >> k) & 1) Apply(log_[open[k]], b, n);
      }
      TFiles files;
      for (const auto& [name, inode] : n)
        files[name] = b[inode];
      states.push_back(files);
    }
    return states;
  }

  // Steps of the recording file (TRecordingFile).
  void Record(TDiskStep step) {
    Apply(step, bytes_, names_);
    log_.push_back(std::move(step));
  }
  bool Holds(const std::string& name, int inode) const {
    const auto found = names_.find(name);
    return found != names_.end() && found->second == inode;
  }
  int InodeOf(const std::string& name) const {
    const auto found = names_.find(name);
    return found == names_.end() ? 0 : found->second;
  }
  int NewInode() { return nextInode_++; }
  const std::string& BytesOf(int inode) const { return bytes_.at(inode); }

 private:
  static bool Covers(const TDiskStep& sync, const TDiskStep& step) {
    const bool nameStep = step.What == TDiskStep::Create || step.What == TDiskStep::Rename ||
                          step.What == TDiskStep::Remove;
    if (sync.What == TDiskStep::SyncFolder) return nameStep;
    return !nameStep && step.Inode == sync.Inode;
  }

  static void Apply(const TDiskStep& step, std::map<int, std::string>& bytes,
                    std::map<std::string, int>& names) {
    switch (step.What) {
      case TDiskStep::Create:
        names[step.Name] = step.Inode;
        bytes.try_emplace(step.Inode);
        break;
      case TDiskStep::Write: {
        std::string& file = bytes[step.Inode];
        const size_t end = static_cast<size_t>(step.Offset) + step.Bytes.size();
        if (file.size() < end) file.resize(end, '\0');
        file.replace(static_cast<size_t>(step.Offset), step.Bytes.size(), step.Bytes);
        break;
      }
      case TDiskStep::Cut:
        bytes[step.Inode].resize(static_cast<size_t>(step.Size), '\0');
        break;
      case TDiskStep::Rename:
        // Only ever applied when the old name still holds the file.
        if (names.count(step.Name) != 0 && names.count(step.NewName) == 0) {
          names[step.NewName] = names[step.Name];
          names.erase(step.Name);
        }
        break;
      case TDiskStep::Remove:
        names.erase(step.Name);
        break;
      case TDiskStep::Sync:
      case TDiskStep::SyncFolder:
        break;
    }
  }

  std::map<std::string, int> names_;
  std::map<int, std::string> bytes_;
  std::map<std::string, int> durableNames_;
  std::map<int, std::string> durableBytes_;
  std::vector<TDiskStep> log_;
  int nextInode_ = 1;
};

// One open file of the recording disk; no lock (one program runs at a time).
class TRecordingFile : public TFile {
 public:
  TRecordingFile(TRecordingDisk& disk, std::string path, int inode)
      : disk_(disk), path_(std::move(path)), inode_(inode) {}

  const std::string& Path() const override { return path_; }
  int64_t Size() const override { return static_cast<int64_t>(disk_.BytesOf(inode_).size()); }
  void SetSize(int64_t size) override { Truncate(size); }
  void Truncate(int64_t size) override {
    disk_.Record({.What = TDiskStep::Cut, .Inode = inode_, .Size = size});
  }
  void ReadAt(int64_t offset, void* data, int64_t count) const override {
    const std::string& bytes = disk_.BytesOf(inode_);
    if (offset < 0 || offset + count > static_cast<int64_t>(bytes.size())) {
      throw TFileError("cannot read \"" + path_ + "\": unexpected end of file");
    }
    bytes.copy(static_cast<char*>(data), static_cast<size_t>(count), static_cast<size_t>(offset));
  }
  void WriteAt(int64_t offset, const void* data, int64_t count) override {
    if (count <= 0) return;
    disk_.Record(
        {.What = TDiskStep::Write,
         .Inode = inode_,
         .Offset = offset,
         .Bytes = std::string(static_cast<const char*>(data), static_cast<size_t>(count))});
  }
  bool WriteAtDirect(int64_t offset, const void* data, int64_t count) override {
    WriteAt(offset, data, count);
    return false;
  }
  void SyncData() override { disk_.Record({.What = TDiskStep::Sync, .Inode = inode_}); }
  void Sync() override { SyncData(); }
  void SyncFolder() override { disk_.Record({.What = TDiskStep::SyncFolder}); }
  std::string WhyNotInPlace() const override {
    return disk_.Holds(path_, inode_) ? "" : "another file took its name";
  }
  void RenameNoReplace(const std::string& newPath) override {
    if (!disk_.Holds(path_, inode_)) throw TFileError("cannot rename: another file took its name");
    if (disk_.InodeOf(newPath) != 0) throw TFileError("cannot rename: File exists", EEXIST);
    disk_.Record({.What = TDiskStep::Rename, .Inode = inode_, .Name = path_, .NewName = newPath});
    path_ = newPath;
  }
  void RemoveName() noexcept override {
    if (disk_.Holds(path_, inode_)) {
      disk_.Record({.What = TDiskStep::Remove, .Inode = inode_, .Name = path_});
    }
  }
  void Close() override {}

 private:
  TRecordingDisk& disk_;
  std::string path_;
  int inode_;
};

inline TFileOpener TRecordingDisk::Opener() {
  return [this](const std::string& path, TFileMode mode) -> std::unique_ptr<TFile> {
    int inode = InodeOf(path);
    if (inode == 0) {
      if (mode == TFileMode::OpenExisting) {
        throw TFileError("cannot open \"" + path + "\": No such file or directory", ENOENT);
      }
      inode = NewInode();
      Record({.What = TDiskStep::Create, .Inode = inode, .Name = path});
    } else if (mode == TFileMode::CreateReplacing) {
      Record({.What = TDiskStep::Cut, .Inode = inode, .Size = 0});
    }
    return std::make_unique<TRecordingFile>(*this, path, inode);
  };
}

}  // namespace fetchwell::test
