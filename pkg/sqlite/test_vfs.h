// Test helper: a file system layer over SQLite's default one that slows a
// checkpoint down at the start, between its read of the log header and its
// look at how much of the log is already copied back. A commit of another
// connection that starts the log over in that moment is what a checkpoint
// must never meet; the pause makes the moment long enough to be met often
// when checkpoints and commits overlap, and changes nothing when they are
// kept apart.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace quirn::sqlite::testing {

class SlowCheckpointVfs {
 public:
  // Makes the layer SQLite's default for connections opened from now on.
  SlowCheckpointVfs() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "quirn-slow-checkpoint";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &Open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  // Restores the default; close every connection opened through it first.
  ~SlowCheckpointVfs() {
    sqlite3_vfs_register(base_, 1);
    sqlite3_vfs_unregister(&vfs_);
  }
  SlowCheckpointVfs(const SlowCheckpointVfs&) = delete;
  SlowCheckpointVfs& operator=(const SlowCheckpointVfs&) = delete;

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
  };
  // Offset of the checkpoint lock among the log's shared-memory locks.
  static constexpr int kCheckpointLock = 1;

  static bool& InCheckpoint() {
    thread_local bool in_checkpoint = false;
    return in_checkpoint;
  }
  static sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                  int* out_flags) {
    auto* self = static_cast<SlowCheckpointVfs*>(vfs->pAppData);
    auto* wrapped = reinterpret_cast<File*>(file);
    wrapped->real = reinterpret_cast<sqlite3_file*>(wrapped + 1);
    int rc = self->base_->xOpen(self->base_, name, wrapped->real, flags, out_flags);
    if (wrapped->real->pMethods == nullptr) {
      file->pMethods = nullptr;
      return rc;
    }
    file->pMethods = Methods(wrapped->real->pMethods);
    return rc;
  }

  // One table per kind of underlying file, filled on first use. The default
  // layer has one for database files and one for everything else at most.
  static const sqlite3_io_methods* Methods(const sqlite3_io_methods* real) {
    static std::mutex mu;
    static const sqlite3_io_methods* reals[4] = {};
    static sqlite3_io_methods tables[4];
    std::lock_guard lock(mu);
    for (int i = 0; i < 4; ++i) {
      if (reals[i] == real) return &tables[i];
      if (reals[i] == nullptr) {
        reals[i] = real;
        tables[i] = Forwarding(real->iVersion);
        return &tables[i];
      }
    }
    return real;  // not expected: then without the pause
  }

  static sqlite3_io_methods Forwarding(int version) {
    sqlite3_io_methods m{};
    m.iVersion = version;
    m.xClose = [](sqlite3_file* f) {
      int rc = Real(f)->pMethods->xClose(Real(f));
      f->pMethods = nullptr;
      return rc;
    };
    m.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
      return Real(f)->pMethods->xRead(Real(f), b, n, o);
    };
    m.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      return Real(f)->pMethods->xWrite(Real(f), b, n, o);
    };
    m.xTruncate = [](sqlite3_file* f, sqlite3_int64 s) {
      return Real(f)->pMethods->xTruncate(Real(f), s);
    };
    m.xSync = [](sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); };
    m.xFileSize = [](sqlite3_file* f, sqlite3_int64* s) {
      return Real(f)->pMethods->xFileSize(Real(f), s);
    };
    m.xLock = [](sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); };
    m.xUnlock = [](sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); };
    m.xCheckReservedLock = [](sqlite3_file* f, int* r) {
      return Real(f)->pMethods->xCheckReservedLock(Real(f), r);
    };
    m.xFileControl = [](sqlite3_file* f, int op, void* a) {
      return Real(f)->pMethods->xFileControl(Real(f), op, a);
    };
    m.xSectorSize = [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); };
    m.xDeviceCharacteristics = [](sqlite3_file* f) {
      return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
    };
    if (version >= 2) {
      m.xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** p) {
        return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, p);
      };
      m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
        int rc = Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
        if (offset == kCheckpointLock && rc == SQLITE_OK) {
          InCheckpoint() = (flags & SQLITE_SHM_LOCK) != 0 && (flags & SQLITE_SHM_EXCLUSIVE) != 0;
        }
        return rc;
      };
      m.xShmBarrier = [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); };
      m.xShmUnmap = [](sqlite3_file* f, int del) {
        return Real(f)->pMethods->xShmUnmap(Real(f), del);
      };
    }
    if (version >= 3) {
      m.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
        return Real(f)->pMethods->xFetch(Real(f), o, n, p);
      };
      m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
        // A checkpoint drops the database file's mapping right after it has
        // read a changed log header, before it looks at the copied-back count.
        if (o == 0 && p == nullptr && InCheckpoint()) {
          std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return Real(f)->pMethods->xUnfetch(Real(f), o, p);
      };
    }
    return m;
  }

  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
};

}  // namespace quirn::sqlite::testing
