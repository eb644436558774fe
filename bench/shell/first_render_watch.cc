// Watches an X display from the outside and tells what changed on it when:
// the start-up benchmark's stopwatch. It needs nothing from the program it
// watches, so the product is measured exactly as it ships.
//
//   first-render-watch [--quiet MS] [--timeout MS] [--ready RRGGBB:PIXELS[:TOLERANCE]]
//                      [--shot FILE.ppm] [--frames DIR]
//
// 1. It asks the X server to report damage to every window on the screen,
//    following windows as they are created (damage to a window says nothing
//    of what is drawn into its children, so each window gets its own
//    report), and prints "ready" once it will see any drawing. The caller
//    starts its program after that line.
// 2. Each time damage arrives it takes a picture of the whole screen through
//    shared memory and compares it with the last one. A picture that differs
//    is a change, dated by the damage report that announced it (not by the
//    moment the picture was taken), with the number of pixels that changed
//    and, given --ready, the number of pixels of the colour RRGGBB (each
//    channel within TOLERANCE steps) that the new picture holds.
// 3. Once the picture has stayed the same for --quiet milliseconds, and (given
//    --ready) holds at least PIXELS pixels of that colour, so that a blank
//    window that takes long to fill is not taken for the finished page, it
//    prints one JSON line with every change and exits 0. Telling the first
//    render from what follows it (an overlay scroll bar fading out changes a
//    few thousand pixels for seconds) is left to the caller.
//
// --shot keeps the last picture; --frames keeps every distinct picture, named
// by the time it appeared, to see what the program drew when.
//
// All times are CLOCK_MONOTONIC nanoseconds, the clock that Node's
// process.hrtime and Python's time.monotonic read, so the caller can take
// its launch time from its own clock.
//
// Exit status: 0 settled, 2 timed out (the JSON line is printed all the
// same, with "settled": false), 1 on a usage or display error.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct Options {
  int quiet_ms = 1500;
  int timeout_ms = 60000;
  // Pictures are taken at most this often, so that a program that keeps
  // drawing does not have the watcher take a core away from it.
  int min_interval_ms = 8;
  std::optional<std::uint32_t> ready_colour;
  long ready_pixels = 0;
  int ready_tolerance = 0;
  std::string shot;
  std::string frames;
};

[[noreturn]] void usage(const char* message) {
  std::fprintf(stderr, "first-render-watch: %s\n", message);
  std::fprintf(stderr,
               "usage: first-render-watch [--quiet MS] [--timeout MS] [--ready RRGGBB:PIXELS[:TOLERANCE]]"
               " [--shot FILE.ppm] [--frames DIR]\n");
  std::exit(1);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) usage("every option takes a value");
    const char* value = argv[++i];
    if (arg == "--quiet") {
      options.quiet_ms = std::atoi(value);
    } else if (arg == "--timeout") {
      options.timeout_ms = std::atoi(value);
    } else if (arg == "--ready") {
      unsigned colour = 0;
      long pixels = 0;
      int tolerance = 0;
      if (std::sscanf(value, "%6x:%ld:%d", &colour, &pixels, &tolerance) < 2) {
        usage("--ready takes RRGGBB:PIXELS[:TOLERANCE]");
      }
      options.ready_colour = colour;
      options.ready_pixels = pixels;
      options.ready_tolerance = tolerance;
    } else if (arg == "--shot") {
      options.shot = value;
    } else if (arg == "--frames") {
      options.frames = value;
    } else {
      usage("unknown option");
    }
  }
  return options;
}

// Pictures of the whole screen, as 0xRRGGBB words.
class ScreenGrabber {
 public:
  ScreenGrabber(Display* display, Window root, int width, int height) : display_(display), root_(root) {
    int screen = DefaultScreen(display);
    image_ = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap, nullptr,
                             &info_, width, height);
    if (image_ == nullptr) return;
    info_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * height, IPC_CREAT | 0600);
    if (info_.shmid < 0) return;
    info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    info_.readOnly = False;
    attached_ = XShmAttach(display, &info_) != 0;
    XSync(display, False);
    // Marked for removal now: it goes away with the last detach, even if
    // this process is killed.
    shmctl(info_.shmid, IPC_RMID, nullptr);
    pixels_.resize(static_cast<std::size_t>(width) * height);
  }

  ~ScreenGrabber() {
    if (attached_) XShmDetach(display_, &info_);
    if (info_.shmaddr != nullptr) shmdt(info_.shmaddr);
    if (image_ != nullptr) {
      image_->data = nullptr;
      XDestroyImage(image_);
    }
  }

  ScreenGrabber(const ScreenGrabber&) = delete;
  ScreenGrabber& operator=(const ScreenGrabber&) = delete;

  bool ok() const { return attached_; }

  // Takes a new picture and returns how many pixels differ from the last.
  long grab() {
    if (XShmGetImage(display_, root_, image_, 0, 0, AllPlanes) == 0) return 0;
    long changed = 0;
    // The usual 24-bit screen keeps a pixel in a 32-bit word: read words
    // rather than calling XGetPixel two million times.
    const bool words = image_->bits_per_pixel == 32;
    std::uint32_t* out = pixels_.data();
    for (int y = 0; y < image_->height; ++y) {
      const char* row = image_->data + static_cast<std::ptrdiff_t>(y) * image_->bytes_per_line;
      for (int x = 0; x < image_->width; ++x, ++out) {
        std::uint32_t pixel = 0;
        if (words) {
          std::memcpy(&pixel, row + static_cast<std::ptrdiff_t>(x) * 4, sizeof pixel);
        } else {
          pixel = static_cast<std::uint32_t>(XGetPixel(image_, x, y));
        }
        pixel &= 0xFFFFFF;
        if (pixel != *out) {
          *out = pixel;
          ++changed;
        }
      }
    }
    return changed;
  }

  // Pixels whose every channel is within `tolerance` of the colour's.
  long count_colour(std::uint32_t rgb, int tolerance) const {
    auto near = [tolerance](std::uint32_t a, std::uint32_t b) {
      int difference = static_cast<int>(a & 0xFF) - static_cast<int>(b & 0xFF);
      return difference <= tolerance && -difference <= tolerance;
    };
    return std::count_if(pixels_.begin(), pixels_.end(), [&](std::uint32_t pixel) {
      return near(pixel >> 16, rgb >> 16) && near(pixel >> 8, rgb >> 8) && near(pixel, rgb);
    });
  }

  bool save_ppm(const std::string& path) const {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    std::fprintf(file, "P6\n%d %d\n255\n", image_->width, image_->height);
    std::vector<unsigned char> bytes(pixels_.size() * 3);
    for (std::size_t i = 0; i < pixels_.size(); ++i) {
      bytes[i * 3] = static_cast<unsigned char>(pixels_[i] >> 16);
      bytes[i * 3 + 1] = static_cast<unsigned char>(pixels_[i] >> 8);
      bytes[i * 3 + 2] = static_cast<unsigned char>(pixels_[i]);
    }
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    return std::fclose(file) == 0;
  }

 private:
  Display* display_;
  Window root_;
  XImage* image_ = nullptr;
  XShmSegmentInfo info_{};
  bool attached_ = false;
  std::vector<std::uint32_t> pixels_;
};

// Follows a window: its own drawing is reported, and so are the windows
// created inside it. A window may be gone before the request arrives; the
// error handler below lets that pass.
void follow(Display* display, Window window) {
  XDamageCreate(display, window, XDamageReportNonEmpty);
  XSelectInput(display, window, SubstructureNotifyMask);
}

void follow_tree(Display* display, Window window) {
  follow(display, window);
  Window root_return = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, window, &root_return, &parent, &children, &count) == 0) return;
  for (unsigned i = 0; i < count; ++i) follow_tree(display, children[i]);
  if (children != nullptr) XFree(children);
}

// Windows come and go while the program starts; requests about one that
// has just gone fail with BadWindow or BadDrawable, which mean nothing here.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

struct Change {
  std::int64_t time;
  long pixels;        // how many pixels differ from the picture before
  long ready_pixels;  // how many of the --ready colour the new picture holds
};

struct Outcome {
  bool settled = false;
  std::vector<Change> changes;
  int pictures = 0;
};

Outcome watch(Display* display, int damage_event, const Options& options) {
  int screen = DefaultScreen(display);
  Window root = RootWindow(display, screen);
  ScreenGrabber grabber(display, root, DisplayWidth(display, screen), DisplayHeight(display, screen));
  if (!grabber.ok()) usage("cannot share memory with the X server");

  follow_tree(display, root);
  grabber.grab();
  XSync(display, False);
  std::printf("ready %lld\n", static_cast<long long>(now_ns()));
  std::fflush(stdout);

  const std::int64_t start = now_ns();
  const std::int64_t quiet = static_cast<std::int64_t>(options.quiet_ms) * 1'000'000;
  const std::int64_t deadline = start + static_cast<std::int64_t>(options.timeout_ms) * 1'000'000;
  const std::int64_t min_interval = static_cast<std::int64_t>(options.min_interval_ms) * 1'000'000;
  Outcome outcome;
  std::int64_t pending_since = 0;  // the first report not yet looked at
  std::int64_t last_grab = 0;
  bool ready = !options.ready_colour;

  pollfd fd{ConnectionNumber(display), POLLIN, 0};
  while (true) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      bool changes_picture = event.type == damage_event + XDamageNotify || event.type == MapNotify ||
                             event.type == UnmapNotify || event.type == ConfigureNotify;
      if (event.type == CreateNotify) follow(display, event.xcreatewindow.window);
      if (event.type == damage_event + XDamageNotify) {
        // Empties the window's damage, which re-arms its report.
        XDamageSubtract(display, reinterpret_cast<XDamageNotifyEvent*>(&event)->damage, None, None);
      }
      if (changes_picture && pending_since == 0) pending_since = now_ns();
    }
    std::int64_t now = now_ns();
    if (pending_since != 0 && now - last_grab >= min_interval) {
      long changed = grabber.grab();
      last_grab = now_ns();
      ++outcome.pictures;
      if (changed > 0) {
        long ready_pixels =
            options.ready_colour ? grabber.count_colour(*options.ready_colour, options.ready_tolerance) : 0;
        ready = !options.ready_colour || ready_pixels >= options.ready_pixels;
        outcome.changes.push_back(Change{pending_since, changed, ready_pixels});
        if (!options.frames.empty()) {
          grabber.save_ppm(options.frames + "/" + std::to_string(pending_since) + ".ppm");
        }
      }
      pending_since = 0;
      continue;
    }
    std::int64_t last_change = outcome.changes.empty() ? 0 : outcome.changes.back().time;
    if (last_change != 0 && ready && pending_since == 0 && now - last_change >= quiet) {
      outcome.settled = true;
      break;
    }
    if (now >= deadline) break;

    // Sleeps until the next event, the end of the quiet period or the next
    // allowed picture, whichever comes first.
    std::int64_t wake = deadline;
    if (pending_since != 0) wake = std::min(wake, last_grab + min_interval);
    if (last_change != 0 && ready) wake = std::min(wake, last_change + quiet);
    int timeout = static_cast<int>(std::max<std::int64_t>(1, (wake - now + 999'999) / 1'000'000));
    poll(&fd, 1, timeout);
  }

  if (!options.shot.empty() && !grabber.save_ppm(options.shot)) {
    std::fprintf(stderr, "first-render-watch: cannot write %s\n", options.shot.c_str());
  }
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) usage("cannot open the display (is DISPLAY set?)");
  int damage_event = 0;
  int damage_error = 0;
  if (!XDamageQueryExtension(display, &damage_event, &damage_error)) usage("the X server has no DAMAGE extension");
  if (!XShmQueryExtension(display)) usage("the X server has no MIT-SHM extension");
  XSetErrorHandler(ignore_errors);

  Outcome outcome = watch(display, damage_event, options);
  std::string list;
  for (const Change& change : outcome.changes) {
    if (!list.empty()) list += ',';
    list += "{\"time_ns\":" + std::to_string(change.time) + ",\"pixels\":" + std::to_string(change.pixels) +
            ",\"ready_pixels\":" + std::to_string(change.ready_pixels) + "}";
  }
  std::printf("{\"settled\":%s,\"pictures\":%d,\"changes\":[%s]}\n", outcome.settled ? "true" : "false",
              outcome.pictures, list.c_str());
  std::fflush(stdout);
  XCloseDisplay(display);
  return outcome.settled ? 0 : 2;
}
