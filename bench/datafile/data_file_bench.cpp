// What keeping a data folder costs per received value, beside the bare system
// calls, in the same run: a line appended by the writer against one plain
// write() to an already open file and against the calls its guarantees need,
// and a value saved through the log (named, time-stamped), over 1,000 files;
// and the folder's index saved after one new name, with 1,000 names in it.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CodePage.h"
#include "DataFileNames.h"
#include "DataFileWriter.h"
#include "DataLog.h"

namespace {

constexpr int kFiles = 1000;
const std::string kLine = "2026-12-11T12:00:00.000Z;00000000000000001234\r\n";

std::vector<std::string> FilePaths(const QTemporaryDir &aDir) {
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i)
    paths.push_back(QFile::encodeName(QDir(aDir.path()).filePath(QString("sensor-%1.csv").arg(i))).toStdString());
  return paths;
}

// Each line to the next of kFiles files in turn, kept open for appending,
// through aWrite, which says whether the line went through.
template <class TWrite> void WriteToOpenFiles(benchmark::State &aState, TWrite aWrite) {
  QTemporaryDir dir;
  std::vector<int> fds;
  for (const std::string &path : FilePaths(dir))
    fds.push_back(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  std::size_t next = 0;
  for (auto _ : aState) {
    if (!aWrite(fds[next])) aState.SkipWithError("a system call fails");
    next = (next + 1) % fds.size();
  }
  for (int fd : fds) ::close(fd);
  aState.SetItemsProcessed(aState.iterations());
}

bool WriteLine(int aFd) { return ::write(aFd, kLine.data(), kLine.size()) == ssize_t(kLine.size()); }

// The floor: each line one write().
void BM_PlainWrite(benchmark::State &aState) { WriteToOpenFiles(aState, WriteLine); }
BENCHMARK(BM_PlainWrite);

// The system calls a line needs with the writer's guarantees: the check that
// the file is still linked, and the write under the file's lock.
void BM_LockedWrite(benchmark::State &aState) {
  WriteToOpenFiles(aState, [](int aFd) {
    struct stat st {};
    return ::fstat(aFd, &st) == 0 && ::flock(aFd, LOCK_EX) == 0 && WriteLine(aFd) && ::flock(aFd, LOCK_UN) == 0;
  });
}
BENCHMARK(BM_LockedWrite);

void BM_WriterAppend(benchmark::State &aState) {
  QTemporaryDir dir;
  const std::vector<std::string> paths = FilePaths(dir);
  TDataFileWriter writer(kFiles);
  std::size_t next = 0;
  for (auto _ : aState) {
    if (!writer.Append(paths[next], kLine)) aState.SkipWithError(writer.Problem().c_str());
    next = (next + 1) % paths.size();
  }
  aState.SetItemsProcessed(aState.iterations());
}
BENCHMARK(BM_WriterAppend);

// A received value the way the window saves it: named, time-stamped, written.
void BM_DataLogAddPayload(benchmark::State &aState) {
  QTemporaryDir dir;
  std::vector<QString> topics;
  for (int i = 0; i < kFiles; ++i) topics.push_back(QString("bench/sensor/%1").arg(i));
  TDataLog log(kFiles);
  log.SetFolder(dir.path());
  const std::unique_ptr<TCodePage> codePage = TCodePage::Utf8();
  std::size_t next = 0;
  for (auto _ : aState) {
    log.AddPayload(topics[next], "00000000000000001234", *codePage);
    next = (next + 1) % topics.size();
  }
  if (log.Waiting() > 0) aState.SkipWithError("lines wait");
  aState.SetItemsProcessed(aState.iterations());
}
BENCHMARK(BM_DataLogAddPayload);

// A burst of new topics: each save follows one new name, the index already
// holding kFiles of them.
void BM_IndexSaveAfterNewName(benchmark::State &aState) {
  QTemporaryDir dir;
  TDataFileNames names;
  for (int i = 0; i < kFiles; ++i) names.FileFor(dir.path(), QString("bench/sensor/%1").arg(i));
  if (!names.Save().isEmpty()) aState.SkipWithError("the index cannot be saved");
  int next = kFiles;
  for (auto _ : aState) {
    names.FileFor(dir.path(), QString("bench/new/%1").arg(next++));
    const QString problem = names.Save();
    if (!problem.isEmpty()) aState.SkipWithError(problem.toStdString().c_str());
  }
  aState.SetItemsProcessed(aState.iterations());
}
BENCHMARK(BM_IndexSaveAfterNewName);

} // namespace

int main(int argc, char **argv) {
  // The log's timers need the application's event dispatcher.
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
