#include "tarvelin/render.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "tarvelin/check.h"

namespace tarvelin::toolkit {

namespace {

// A process-wide pool of band workers, created on first use and grown to the
// largest number of threads asked for at once (starting and joining threads
// on every call costs more than a band of a 512 x 512 view takes to render).
//
// A call takes as many idle workers as it wants threads beyond its own,
// hands each the job through the worker's own mailbox (no shared queue, no
// wake-up of workers it does not use) and renders bands itself. Every band
// is taken once, through an atomic flag: each participant first takes its
// own share of the bands in order (the caller the first share), then any
// band still left, from the last one down, so a participant that is slow
// (its core shared, its caches cold) has its last bands taken by the others.
// Workers are taken in the same order on every call, so in a frame loop the
// same thread renders the same rows each time and finds its part of the
// volume and of the image in its own caches. A call that finds no idle worker
// (a band that itself renders in bands, several callers at once) renders its
// bands alone, so no job ever waits for a busy worker.
//
// A worker that has finished polls its mailbox for up to kSpin before it
// sleeps on its own condition variable, and a caller polls for its workers'
// bands the same way: waking a sleeping thread takes about as long as a band
// of these views.
class BandPool {
 public:
  static BandPool& Instance() {
    static BandPool pool;
    return pool;
  }

  BandPool(const BandPool&) = delete;
  BandPool& operator=(const BandPool&) = delete;

  ~BandPool() {
    stopping_.store(true);
    for (auto& w : workers_) {
      {
        std::lock_guard<std::mutex> lock(w->mutex);
      }
      w->wake.notify_one();
    }
    for (auto& w : workers_) w->thread.join();
  }

  // Runs run(0) .. run(count - 1) on at most `threads` threads, this one
  // included; returns when all have returned. `run` must not throw.
  void Run(int count, int threads, const std::function<void(int)>& run) {
    Worker* helpers[kMaxWorkers];
    int helperCount = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Grow(threads - 1);
      // Only callers, under mutex_, take a worker (idle true -> false); a
      // worker sets it back only once taken, so a load and a store do.
      for (auto& w : workers_) {
        if (helperCount == threads - 1) break;
        if (w->idle.load(std::memory_order_acquire)) {
          w->idle.store(false, std::memory_order_relaxed);
          helpers[helperCount++] = w.get();
        }
      }
    }
    Job* job = new Job(count, 1 + helperCount, run);
    // The mailbox held nothing (the worker polls it) or Asleep() (it sleeps,
    // or is about to, and is woken through its lock).
    Job* before[kMaxWorkers];
    for (int i = 0; i < helperCount; ++i) {
      Worker& w = *helpers[i];
      w.slot = i + 1;
      before[i] = w.mail.exchange(job, std::memory_order_acq_rel);
      if (before[i] == Asleep()) {
        {
          std::lock_guard<std::mutex> lock(w.mutex);
        }
        w.wake.notify_one();
      }
    }
    Finish(*job, Work(*job, 0));
    if (!SpinUntil([&] { return job->finished.load(std::memory_order_acquire) == count; })) {
      std::unique_lock<std::mutex> lock(job->mutex);
      job->waiting = true;
      job->done.wait(lock, [&] { return job->finished.load(std::memory_order_acquire) == count; });
    }
    // A worker that has not opened its mailbox yet (asleep, or its core
    // taken) gets the job back unopened and is free again: otherwise it would
    // stay busy with a finished job and miss the next one.
    for (int i = 0; i < helperCount; ++i) {
      Job* expected = job;
      if (helpers[i]->mail.load(std::memory_order_relaxed) == job &&
          helpers[i]->mail.compare_exchange_strong(expected, before[i], std::memory_order_acq_rel)) {
        helpers[i]->idle.store(true, std::memory_order_release);
        Release(job);
      }
    }
    Release(job);
  }

 private:
  static constexpr int kMaxWorkers = 256;

  // Lives until the caller and every worker handed it have let go of it
  // (`holders`): a worker that wakes after all bands are done still reads it.
  struct Job {
    Job(int n, int p, const std::function<void(int)>& fn)
        : run(&fn), count(n), participants(p), holders(p), taken(new std::atomic<bool>[size_t(n)]) {
      for (int b = 0; b < n; ++b) taken[b].store(false, std::memory_order_relaxed);
    }
    const std::function<void(int)>* run;
    const int count;         // bands
    const int participants;  // threads sharing the bands (their own shares)
    std::atomic<int> holders;
    std::unique_ptr<std::atomic<bool>[]> taken;
    alignas(64) std::atomic<int> next{0};      // bands looked at after the own shares
    alignas(64) std::atomic<int> finished{0};  // bands rendered
    std::mutex mutex;                          // with `done`: a caller that stopped polling
    std::condition_variable done;
    bool waiting = false;
  };

  struct alignas(64) Worker {
    std::thread thread;
    std::atomic<bool> idle{true};        // free to be handed a job
    std::atomic<Job*> mail{nullptr};     // the job handed over, or nothing, or Asleep()
    int slot = 0;                        // written before `mail`, read after it
    std::mutex mutex;
    std::condition_variable wake;
  };

  BandPool() = default;

  // The mailbox value of a worker that sleeps on its condition variable.
  static Job* Asleep() {
    alignas(Job) static unsigned char mark[sizeof(Job)];
    return reinterpret_cast<Job*>(mark);
  }

  // Starts workers up to `wanted` (at most kMaxWorkers). A thread that cannot
  // be started leaves the work to the threads there are.
  void Grow(int wanted) {
    wanted = std::min(wanted, kMaxWorkers);
    while (int(workers_.size()) < wanted) {
      auto w = std::make_unique<Worker>();
      Worker* self = w.get();
      try {
        w->thread = std::thread([this, self] { WorkerLoop(*self); });
      } catch (const std::system_error&) {
        break;
      }
      workers_.push_back(std::move(w));
    }
  }

  // Renders participant `slot`'s own share of the bands, then any band left;
  // returns how many it rendered.
  static int Work(Job& job, int slot) {
    int ran = 0;
    auto take = [&](int b) {
      if (job.taken[b].exchange(true, std::memory_order_acq_rel)) return;
      (*job.run)(b);
      ++ran;
    };
    const int64_t n = job.count, p = job.participants;
    for (int b = int(n * slot / p); b < int(n * (slot + 1) / p); ++b) take(b);
    for (int i; (i = job.next.fetch_add(1, std::memory_order_relaxed)) < job.count;)
      take(job.count - 1 - i);
    return ran;
  }

  static void Finish(Job& job, int ran) {
    if (ran == 0) return;
    if (job.finished.fetch_add(ran, std::memory_order_acq_rel) + ran != job.count) return;
    bool waiting;
    {
      std::lock_guard<std::mutex> lock(job.mutex);
      waiting = job.waiting;
    }
    if (waiting) job.done.notify_one();
  }

  static void Release(Job* job) {
    if (job->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete job;
  }

  static void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#else
    std::this_thread::yield();
#endif
  }

  // Polls `ready` for up to kSpin; true once it holds. Gives the processor
  // away now and then, for when there are more threads than cores.
  template <class Ready>
  static bool SpinUntil(Ready ready) {
#ifdef __EMSCRIPTEN__
    // In a browser a worker that slept in Atomics.wait renders its first
    // bands several times slower than a polling one (measured in Chromium:
    // renders right after a wake-up took up to twice the one-thread time),
    // so workers poll through the gaps between inputs (a wheel or a drag
    // gives one every 16 ms) and sleep only after a pause.
    constexpr auto kSpin = std::chrono::milliseconds(50);
#else
    constexpr auto kSpin = std::chrono::microseconds(100);
#endif
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (int i = 1;; ++i) {
      if (ready()) return true;
      CpuRelax();
      if (i % 64 == 0) {
        if (std::chrono::steady_clock::now() >= until) return ready();
        if (i % 1024 == 0) std::this_thread::yield();
      }
    }
  }

  void WorkerLoop(Worker& w) {
    auto handed = [&] {
      Job* m = w.mail.load(std::memory_order_acquire);
      return m != nullptr && m != Asleep();
    };
    for (;;) {
      Job* job = nullptr;
      // Taken by exchange: the caller may take an unopened job back.
      auto take = [&] {
        if (handed()) {
          Job* m = w.mail.exchange(nullptr, std::memory_order_acq_rel);
          if (m != Asleep()) job = m;
        }
        return job != nullptr || stopping_.load(std::memory_order_relaxed);
      };
      if (!SpinUntil(take)) {
        // The mailbox may already say Asleep(): a caller that woke this
        // worker took its job back between the wake-up and the exchange
        // above. Sleep then too, or the worker would poll until the next job.
        Job* expected = nullptr;
        if (w.mail.compare_exchange_strong(expected, Asleep(), std::memory_order_acq_rel) ||
            expected == Asleep()) {
          std::unique_lock<std::mutex> lock(w.mutex);
          w.wake.wait(lock, [&] { return handed() || stopping_.load(); });
        }
        continue;  // a job is there, or stopping
      }
      if (!job) return;  // stopping
      const int ran = Work(*job, w.slot);
      // Free for the next job before the bands are reported: the caller may
      // post its next frame as soon as they are.
      w.idle.store(true, std::memory_order_release);
      Finish(*job, ran);
      Release(job);
    }
  }

  std::mutex mutex_;  // guards workers_ (growth and the search for idle ones)
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<bool> stopping_{false};
};

}  // namespace

void ForEachBand(int32_t rows, int bands, int threads,
                 const std::function<void(int band, int32_t begin, int32_t end)>& fn) {
  bands = std::max(1, std::min(bands, std::max(rows, 1)));
  threads = std::max(1, std::min(threads, bands));
  auto range = [&](int b) { return int32_t(int64_t(rows) * b / bands); };
  if (bands == 1) {
    fn(0, 0, rows);
    return;
  }
  std::vector<std::exception_ptr> errors(static_cast<size_t>(bands));
  const std::function<void(int)> run = [&](int b) {
    try {
      fn(b, range(b), range(b + 1));
    } catch (...) {
      errors[size_t(b)] = std::current_exception();
    }
  };
  if (threads == 1)
    for (int b = 0; b < bands; ++b) run(b);
  else
    BandPool::Instance().Run(bands, threads, run);
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
}

void ForEachBand(int32_t rows, int bands,
                 const std::function<void(int band, int32_t begin, int32_t end)>& fn) {
  ForEachBand(rows, bands, bands, fn);
}

PixelTarget TargetOf(Image& img) {
  PixelTarget t;
  t.data = img.pixels.data();
  t.rowStride = img.width;
  t.width = img.width;
  t.height = img.height;
  return t;
}

void CheckTarget(const PixelTarget& t, int32_t width, int32_t height) {
  if (t.width != width || t.height != height)
    throw PlanError("the target is " + std::to_string(t.width) + " x " + std::to_string(t.height) +
                    " pixels but the view is " + std::to_string(width) + " x " +
                    std::to_string(height));
  if (width < 0 || height < 0) throw PlanError("the view has a negative size");
  if (height > 1 && t.rowStride < width)
    throw PlanError("the target's rows are " + std::to_string(t.rowStride) +
                    " pixels apart, less than its width " + std::to_string(width));
  // The exports address rows with 32-bit offsets and steps.
  if (height > 0 && int64_t(height - 1) * t.rowStride + width > int64_t(INT32_MAX))
    throw PlanError("the target's rows span more than 2^31 pixels");
  if (!t.data && int64_t(width) * height > 0) throw PlanError("the target has no storage");
}

namespace {

// Bands per thread: more bands than threads let the threads whose cores are
// fast at the moment take over the last bands of the slow ones, but every
// band costs a call's own setup. A zoom call plans the indices and weights
// of every output column before its first row (3.6 us for 1024 columns, a
// seventh of a 6-thread band of the 2x zoom of a 512 x 512 slice) and copies
// a row beyond its own; a two-stage band gathers one slice beyond its rows.
// Both take one band per thread: on six otherwise idle cores, at 4 / 6
// threads, the 2x zoom took 46-47 / 35-37 us against 50-53 / 38-42 with
// two bands per thread, the oblique view 37 / 24 us against 38 / 26. The
// one-pass views, whose rows differ in cost (rows that leave the volume,
// rows that reach past its end), keep four: two made the tilted view 1-2 us
// faster at 6 threads but the double-oblique one 6-8 us slower.
constexpr int kOnePassBandsPerThread = 4;
// Rows of a tilted plane that run along slice rows (not turned about the
// slice axis) cost alike, and two bands per thread are enough: at 4 / 6
// threads the tilted view took 22.6-23.6 / 17.6-18.0 us against 25.4-26.3 /
// 20.8 with four, while the turned plane's rows took 6-8 us more with two.
constexpr int kEvenOnePassBandsPerThread = 2;
constexpr int kTwoStageBandsPerThread = 1;
constexpr int kZoomBandsPerThread = 1;

int BandsFor(int threads, int perThread) { return threads > 1 ? threads * perThread : 1; }

template <class Plan>
int OnePassBandsPerThread(const Plan&) {
  return kOnePassBandsPerThread;
}
int OnePassBandsPerThread(const TiltedPlan& p) {
  // Below half a Fixed12 unit the call's step along slice columns is 0.
  return std::fabs(p.stepY) < 1.0 / 8192 ? kEvenOnePassBandsPerThread : kOnePassBandsPerThread;
}

// An image of width x height pixels, left as the allocation (or the reused
// storage) holds it: every renderer writes every pixel.
void Shape(Image& img, int32_t width, int32_t height, double spacing) {
  img.width = width;
  img.height = height;
  img.spacingX = img.spacingY = spacing;
  img.pixels.resize(size_t(width) * size_t(height));
}

Extent VolumeExtent(const Volume& v) { return Extent(v.voxelCount()); }

// Which of a thread's kept scratch buffers: a band holds at most one of
// each at a time (its work rows, and output rows it copies into spaced
// caller rows).
enum class Keep { kWork, kOutput };

// Cleared scratch voxels for one band, reused by the thread from call to
// call: pages freshly mapped for every call cost page faults, serialised in
// the kernel, that take as long as rendering the band. Each thread holds at
// most one of each Keep (a band never renders another view while it holds
// it); sizes above kKeep voxels are not kept.
class ScratchRows {
 public:
  explicit ScratchRows(size_t n, bool clear = true, Keep which = Keep::kWork) {
    if (n > kKeep) {
      own_.assign(n, 0);
      data_ = own_.data();
    } else {
      std::vector<int16_t>& kept = Kept(which);
      if (kept.size() < n) kept.resize(n);
      if (clear) std::fill(kept.begin(), kept.begin() + std::ptrdiff_t(n), int16_t{0});
      data_ = kept.data();
    }
    size_ = n;
  }
  ScratchRows(const ScratchRows&) = delete;
  ScratchRows& operator=(const ScratchRows&) = delete;
  int16_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  static constexpr size_t kKeep = size_t{8} << 20;  // 16 MB
  static std::vector<int16_t>& Kept(Keep which) {
    thread_local std::vector<int16_t> kept[2];
    return kept[which == Keep::kWork ? 0 : 1];
  }
  std::vector<int16_t> own_;
  int16_t* data_ = nullptr;
  size_t size_ = 0;
};

int16_t* RowOf(const PixelTarget& t, int32_t y) { return t.data + int64_t(y) * t.rowStride; }

// Pixels from the start of row `begin` to the end of row end - 1.
size_t SpanOf(const PixelTarget& t, int32_t begin, int32_t end) {
  return end > begin ? size_t(int64_t(end - begin - 1) * t.rowStride + t.width) : 0;
}

bool Packed(const PixelTarget& t) { return t.rowStride == t.width || t.height <= 1; }

// Output rows [begin, end) of one band: straight into the target when its
// rows are packed (exports that write packed rows), else into packed scratch
// rows of the band's thread that Done() copies into the target's rows.
class BandRows {
 public:
  BandRows(const PixelTarget& t, int32_t begin, int32_t end)
      : t_(t),
        begin_(begin),
        end_(end),
        packed_(Packed(t)),
        scratch_(packed_ ? 0 : size_t(end - begin) * size_t(t.width), false, Keep::kOutput) {}
  int16_t* data() const { return packed_ ? RowOf(t_, begin_) : scratch_.data(); }  // row `begin`
  size_t size() const { return packed_ ? SpanOf(t_, begin_, end_) : scratch_.size(); }
  void Done() const {
    if (packed_) return;
    for (int32_t y = begin_; y < end_; ++y)
      std::memcpy(RowOf(t_, y), scratch_.data() + size_t(y - begin_) * size_t(t_.width),
                  size_t(t_.width) * sizeof(int16_t));
  }

 private:
  const PixelTarget& t_;
  const int32_t begin_, end_;
  const bool packed_;
  const ScratchRows scratch_;  // empty when the rows are packed
};

// The copy of the end of the volume that the rows of one view reaching past
// it read, kept by the rendering thread from call to call (fresh pages for
// every view cost more than the copy). The thread that posts a view's bands
// runs only that view's bands until they are done, so it holds one at a time;
// sizes above 16 MB are not kept.
class KeptTail {
 public:
  explicit KeptTail(size_t n) : size_(n) {}
  KeptTail(const KeptTail&) = delete;
  KeptTail& operator=(const KeptTail&) = delete;
  // Sized on first use, by whichever band needs the copy first (under the
  // view's once_flag).
  int16_t* data() {
    if (!data_) {
      if (size_ > kKeep) {
        own_.resize(size_);
        data_ = own_.data();
      } else {
        std::vector<int16_t>& kept = *kept_;
        if (kept.size() < size_) kept.resize(size_);
        data_ = kept.data();
      }
    }
    return data_;
  }

 private:
  static constexpr size_t kKeep = size_t{8} << 20;
  static std::vector<int16_t>& Kept() {
    thread_local std::vector<int16_t> kept;
    return kept;
  }
  size_t size_;
  std::vector<int16_t>* kept_ = &Kept();  // the posting thread's, taken at construction
  std::vector<int16_t> own_;
  int16_t* data_ = nullptr;
};

// Two-stage reformats: each band gathers into its own intermediate image,
// through the export `unchecked`, or `checked` with every extent when the
// options ask. The export's blend writes every pixel of the band's rows, so
// the image is not cleared first. `makeBlock(begin, end, colBegin, colEnd)`
// gives the block of a call; a view wider than `callColumns` (the panoramic
// curve's 513 points) is rendered in calls of that many columns, each
// writing its own columns of the band's rows.
//
// The blend writes rows `dstRowStep` apart, so it writes straight into a
// target whose rows are spaced: each call's offsets count from the band's
// first row.
template <class Plan, class MakeCall, class Checked, class Unchecked>
void RenderTwoStage(const Volume& v, const Plan& plan, int32_t width, int32_t callColumns,
                    const RenderOptions& o, const PixelTarget& t, MakeCall makeBlock,
                    Checked checked, Unchecked unchecked) {
  CheckTarget(t, width, int32_t(plan.rows.size()));
  ForEachBand(t.height, BandsFor(o.threads, kTwoStageBandsPerThread), o.threads,
              [&](int, int32_t begin, int32_t end) {
    int16_t* dst = RowOf(t, begin);
    const Extent de(SpanOf(t, begin, end));
    for (int32_t c0 = 0; c0 < std::max(width, 1); c0 += callColumns) {
      const int32_t c1 = std::min(width, c0 + callColumns);
      auto block = makeBlock(begin, end, c0, c1);
      MprMagZParams& ts = block->throughSlice;
      ts.dstOffset -= begin * width;  // what is left: the call's first column
      ts.dstRowStep = int32_t(t.rowStride);
      // The first stage writes every voxel of the slices it gathers before
      // the blend reads them: no clearing.
      ScratchRows tmp(size_t(std::max(block->sliceCount, 1)) * size_t(std::max(c1 - c0, 0)), false);
      if (o.checked)
        checked(dst, de, tmp.data(), Extent(tmp.size()), v.data(), VolumeExtent(v), block.get());
      else
        unchecked(dst, tmp.data(), v.data(), block.get());
    }
  });
}

template <class Plan, class Checked, class Unchecked>
void RenderTwoStage(const Volume& v, const Plan& plan, int32_t width, const RenderOptions& o,
                    const PixelTarget& t, Checked checked, Unchecked unchecked) {
  RenderTwoStage(
      v, plan, width, std::max(width, 1), o, t,
      [&](int32_t begin, int32_t end, int32_t, int32_t) { return MakeBlock(plan, begin, end); },
      checked, unchecked);
}

// One-pass reformats: bands of output rows; each band renders its rows of
// every strip of at most 512 columns into 512-pitch scratch rows and packs
// them into the image (or straight into an image exactly 512 wide). The
// export writes every voxel of the columns it is given, so neither the
// scratch rows nor the image need clearing.
//
// An inside position in the last row and column of slice k + 1 reads up to
// sliceWidth + 1 voxels past that slice. A call that starts inside the volume
// and reaches past its end that way reads instead from a copy of the last two
// slices followed by repeats of the volume's last row (as the zooms' guard
// rows repeat the last row of a slice), made once per view by the first band
// that needs it: every row that reaches past the end blends the last slice
// pair. Only those calls: a copy from where the whole view reads would be most
// of the volume for a plane that crosses every slice. A call that reads
// further back than the copy is split in halves, down to single rows that
// read a copy of just their own voxels.
//
// The access list that places each call is the one its check verifies: it
// is made once per call.
template <class Plan, class Call>
void RenderOnePass(const Volume& v, const Plan& plan, const RenderOptions& o,
                   const PixelTarget& t, Call call) {
  CheckTarget(t, plan.width, int32_t(plan.rows.size()));
  const int64_t n = int64_t(v.voxelCount());
  const bool direct = t.width == kFixedRowPitch && (t.rowStride == kFixedRowPitch || t.height <= 1);
  using Range = std::pair<int64_t, int64_t>;  // first, last voxel; empty when last < first
  auto readsOf = [](const std::vector<Access>& acc) {
    Range r{0, -1};
    for (const Access& a : acc)
      if (a.buffer == Buffer::kVol) {
        r.first = r.second < r.first ? a.first : std::min(r.first, a.first);
        r.second = std::max(r.second, a.last);
      }
    return r;
  };
  // The voxels [first, last] of the volume, those past its end repeating its
  // last row, into `tail`.
  auto fillTail = [&](Range r, int16_t* tail) {
    const int64_t inside = std::min(r.second + 1, n);
    if (inside > r.first) std::copy(v.data() + r.first, v.data() + inside, tail);
    const int16_t* last = v.data() + (n - v.width());
    for (int64_t i = std::max(n, r.first); i <= r.second; ++i)
      tail[i - r.first] = last[(i - n) % v.width()];
  };
  auto voxels = [](Range r) { return size_t(r.second - r.first + 1); };
  // The last two slices and two repeats of the last row after them.
  const int64_t pitch = int64_t(v.width()) * v.height();
  const Range shared{std::max<int64_t>(0, n - 2 * pitch), n + 2 * int64_t(v.width()) - 1};
  std::once_flag sharedOnce;
  KeptTail sharedTail(voxels(shared));
  // Rows [r0, r1) of columns [c0, c1) into `dst` (row r0 at dstRow0 * 512).
  // False, with nothing rendered, for several rows that reach past the end
  // and read before the shared copy.
  auto renderRows = [&](int32_t r0, int32_t r1, int32_t c0, int32_t c1, int16_t* dst,
                        size_t dstSize, int32_t dstRow0) {
    auto block = MakeBlock(plan, r0, r1, c0, c1);
    block->dstOffset = dstRow0 * kFixedRowPitch;
    auto acc = AccessesOf(*block.get());
    const Range reads = readsOf(acc);
    if (reads.first < 0 || reads.first >= n || reads.second < n) {
      call(dst, dstSize, v.data(), Extent(v.voxelCount()), block, acc);
      return true;
    }
    const bool inShared = reads.first >= shared.first && reads.second <= shared.second;
    if (!inShared && r1 - r0 > 1) return false;
    std::vector<int16_t> own;
    if (inShared) {
      std::call_once(sharedOnce, [&] { fillTail(shared, sharedTail.data()); });
    } else {
      own.resize(voxels(reads));
      fillTail(reads, own.data());
    }
    const int16_t* tail = inShared ? sharedTail.data() : own.data();
    // The copy starts at voxel `from` of the volume: the call's offsets move
    // back by as many.
    const Range from = inShared ? shared : reads;
    block->volOffset -= int32_t(from.first);
    acc = AccessesOf(*block.get());
    call(dst, dstSize, tail, Extent(voxels(from)), block, acc);
    return true;
  };
  ForEachBand(t.height, BandsFor(o.threads, OnePassBandsPerThread(plan)), o.threads,
              [&](int, int32_t r0, int32_t r1) {
    if (r0 == r1) return;
    for (int32_t c0 = 0; c0 < t.width; c0 += kFixedRowPitch) {
      const int32_t c1 = std::min(t.width, c0 + kFixedRowPitch);
      std::optional<ScratchRows> scratch;
      if (!direct) scratch.emplace(size_t(r1 - r0) * kFixedRowPitch, false);
      int16_t* dst = direct ? RowOf(t, r0) : scratch->data();
      const size_t dstSize = direct ? SpanOf(t, r0, r1) : scratch->size();
      const int32_t row0 = r0;
      auto split = [&](auto& self, int32_t a, int32_t b) -> void {
        if (renderRows(a, b, c0, c1, dst, dstSize, a - row0)) return;
        const int32_t m = a + (b - a) / 2;
        self(self, a, m);
        self(self, m, b);
      };
      split(split, r0, r1);
      if (!direct)
        MemToMem(RowOf(t, r0), dst, c0, 0, int32_t(t.rowStride), kFixedRowPitch, c1 - c0, r1 - r0);
    }
  });
}

}  // namespace

namespace {

// Render into a fresh image: every plan's Render is its RenderInto.
template <class Plan>
Image Rendered(const Volume& v, const Plan& plan, const RenderOptions& o) {
  Image img;
  RenderInto(v, plan, o, img);
  return img;
}

}  // namespace

// The zooms write every pixel of their rows (samples outside the slice take
// the fill value), so the image is not cleared first, unless the slice is
// empty and the export writes nothing.
//
// The export writes two guard rows after the slice (copies of its last row),
// so it reads from a copy. Each band copies only the rows its samples read,
// and the last row (the source of the guard rows), into a buffer of its
// thread (kept from call to call: no page faults), on its own thread: the
// copy is split over the bands instead of preceding them, and no two bands
// share a buffer.
//
// The exports write rows dstWidth apart: into a target whose rows are spaced
// each band renders into packed rows of its own and copies them (BandRows).
void RenderInto(const Volume& v, const AxialPlan& plan, const RenderOptions& o,
                const PixelTarget& t) {
  CheckTarget(t, plan.width, plan.height);
  const int32_t w = plan.srcWidth, h = plan.srcHeight;
  if (w < 1 || h < 1) {  // the exports write nothing
    for (int32_t y = 0; y < t.height; ++y) std::fill_n(RowOf(t, y), t.width, int16_t{0});
    return;
  }
  const int bands = std::max(1, std::min(BandsFor(o.threads, kZoomBandsPerThread),
                                         std::max(plan.height, 1)));
  // Rows 0..h-1: the slice; h and h+1: the guard rows; one band alone may
  // also read three more copies of the last row.
  const int32_t readable = bands > 1 ? h + 2 : h + 5;
  const size_t rowBytes = size_t(w) * sizeof(int16_t);
  const int16_t* slice = v.slice(plan.slice);
  ForEachBand(plan.height, bands, o.threads, [&](int, int32_t begin, int32_t end) {
    MprMagAParams b = MakeBlock(plan, begin, end);
    b.dstOffset = 0;  // the band's rows from its own first row
    MprMagParams m;
    std::memcpy(&m, &b, sizeof m);
    // The rows the samples read, from the export's own account of its reads.
    int64_t first = 0, last = -1;
    for (const Access& a : plan.fill ? AccessesOf(b) : AccessesOf(m)) {
      if (a.buffer != Buffer::kSrc || a.write || a.params.find("samples") == std::string::npos)
        continue;
      first = a.first;
      last = a.last;
    }
    const int64_t rowFirst = first >= 0 ? first / w : -((-first + w - 1) / w);
    const int64_t rowLast = last >= 0 ? last / w : -((-last + w - 1) / w);
    if (first <= last && (rowFirst < 0 || rowLast >= readable))
      throw CheckError(bands > 1 ? "zoom samples reach outside the slice and its guard rows; "
                                   "render this view with one thread"
                                 : "zoom samples reach outside the slice and its guard rows");
    ScratchRows src(size_t(readable) * size_t(w), false);
    int16_t* rows = src.data();
    if (first <= last) {
      for (int64_t r = rowFirst; r <= std::min<int64_t>(rowLast, h - 2); ++r)
        std::memcpy(rows + r * w, slice + r * w, rowBytes);
    }
    std::memcpy(rows + int64_t(h - 1) * w, slice + int64_t(h - 1) * w, rowBytes);
    // Rows past the guard rows (one band only) hold the last row too.
    for (int64_t r = h + 2; r <= rowLast; ++r)
      std::memcpy(rows + r * w, slice + int64_t(h - 1) * w, rowBytes);
    const Extent se(src.size());
    const BandRows out(t, begin, end);
    const Extent de(out.size());
    if (plan.fill) {
      if (o.checked)
        CheckedMprMagA(out.data(), de, rows, se, &b);
      else
        MprMagA(out.data(), rows, &b);
    } else {
      if (o.checked)
        CheckedMprMag(out.data(), de, rows, se, &m);
      else
        MprMag(out.data(), rows, &m);
    }
    out.Done();
  });
}

void RenderInto(const Volume& v, const AxialPlan& plan, const RenderOptions& o, Image& img) {
  Shape(img, plan.width, plan.height, plan.pixelSpacing);
  RenderInto(v, plan, o, TargetOf(img));
}

Image Render(const Volume& v, const AxialPlan& plan, const RenderOptions& o) {
  return Rendered(v, plan, o);
}

void RenderInto(const Volume& v, const OrthoPlan& plan, const RenderOptions& o,
                const PixelTarget& into) {
  RenderTwoStage(v, plan, plan.width, o, into, CheckedMprSagiCoro, MprSagiCoro);
}

void RenderInto(const Volume& v, const ObliquePlan& plan, const RenderOptions& o,
                const PixelTarget& into) {
  RenderTwoStage(v, plan, plan.width, o, into, CheckedMprOblAxial, MprOblAxial);
}

void RenderInto(const Volume& v, const CurvedPlan& plan, const RenderOptions& o,
                const PixelTarget& into) {
  RenderTwoStage(
      v, plan, plan.width(), kMaxCurvePoints, o, into,
      [&](int32_t begin, int32_t end, int32_t c0, int32_t c1) {
        return MakeBlock(plan, begin, end, c0, c1);
      },
      CheckedCurveMprAxial, CurveMprAxial);
}

void RenderInto(const Volume& v, const OrthoPlan& plan, const RenderOptions& o, Image& into) {
  Shape(into, plan.width, int32_t(plan.rows.size()), plan.pixelSpacing);
  RenderInto(v, plan, o, TargetOf(into));
}

void RenderInto(const Volume& v, const ObliquePlan& plan, const RenderOptions& o, Image& into) {
  Shape(into, plan.width, int32_t(plan.rows.size()), plan.pixelSpacing);
  RenderInto(v, plan, o, TargetOf(into));
}

void RenderInto(const Volume& v, const CurvedPlan& plan, const RenderOptions& o, Image& into) {
  Shape(into, plan.width(), int32_t(plan.rows.size()), plan.pixelSpacing);
  RenderInto(v, plan, o, TargetOf(into));
}

Image Render(const Volume& v, const OrthoPlan& plan, const RenderOptions& o) {
  return Rendered(v, plan, o);
}

Image Render(const Volume& v, const ObliquePlan& plan, const RenderOptions& o) {
  return Rendered(v, plan, o);
}

Image Render(const Volume& v, const CurvedPlan& plan, const RenderOptions& o) {
  return Rendered(v, plan, o);
}

void RenderInto(const Volume& v, const TiltedPlan& plan, const RenderOptions& o,
                const PixelTarget& into) {
  RenderOnePass(v, plan, o, into, [&](int16_t* dst, size_t dstSize, const int16_t* vol,
                                      Extent volExt, MprOblSagiCoroBlock& b,
                                      const std::vector<Access>& acc) {
    if (o.checked) Check("MprOblSagiCoro", acc, Extent(dstSize), {}, {}, volExt);
    MprOblSagiCoro(dst, vol, b.get());
  });
}

void RenderInto(const Volume& v, const CurvedSaCoPlan& plan, const RenderOptions& o,
                const PixelTarget& into) {
  RenderOnePass(v, plan, o, into, [&](int16_t* dst, size_t dstSize, const int16_t* vol,
                                      Extent volExt, CurveMprSaCoBlock& b,
                                      const std::vector<Access>& acc) {
    if (o.checked) Check("CurveMprSaCo", acc, Extent(dstSize), {}, {}, volExt);
    CurveMprSaCo(dst, vol, b.get());
  });
}

void RenderInto(const Volume& v, const TiltedPlan& plan, const RenderOptions& o, Image& into) {
  Shape(into, plan.width, int32_t(plan.rows.size()), plan.pixelSpacing);
  RenderInto(v, plan, o, TargetOf(into));
}

void RenderInto(const Volume& v, const CurvedSaCoPlan& plan, const RenderOptions& o, Image& into) {
  Shape(into, plan.width, int32_t(plan.rows.size()), plan.pixelSpacing);
  RenderInto(v, plan, o, TargetOf(into));
}

Image Render(const Volume& v, const TiltedPlan& plan, const RenderOptions& o) {
  return Rendered(v, plan, o);
}

Image Render(const Volume& v, const CurvedSaCoPlan& plan, const RenderOptions& o) {
  return Rendered(v, plan, o);
}

}  // namespace tarvelin::toolkit
