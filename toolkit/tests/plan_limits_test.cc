// Planning bounded by what the data needs: computed view sizes are checked
// against MaxViewSide() before anything is allocated, stacks too deep for
// 16-bit slice indices are refused, numbers that are not finite get a
// sentence (not an internal range message), and the through-slice table is
// built once per plan.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "tarvelin/plan.h"

namespace tarvelin::toolkit {
namespace {

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const PlanError& e) {
    return e.what();
  }
  return "(planned)";
}

struct LimitCase {
  const char* name;
  Volume volume;
  std::function<void(const Volume&)> plan;
  const char* message;  // besides the limit itself
};

TEST(PlanLimits, ComputedSizesBeyondTheLimitAreRefusedBeforeAllocating) {
  const Volume head({256, 256, 20}, {1, 1, 2});
  // A 31 KB file's worth of voxels with hostile spacing.
  const Volume needles({16, 16, 60}, {0.001, 0.001, 1000});
  const Volume deep({16, 16, 60}, {1e-6, 1e-6, 1e3});
  const LimitCase cases[] = {
      {"axial at zoom 200", head,
       [](const Volume& v) {
         AxialView a;
         a.zoom = 200;
         PlanAxial(v, a);
       },
       "the axial view's width would be 51200 pixels (zoom 200"},
      {"axial at zoom 1e6", head,
       [](const Volume& v) {
         AxialView a;
         a.zoom = 1e6;
         PlanAxial(v, a);
       },
       "the axial view's width would be 256000000 pixels"},
      {"sagittal of 1000 mm slices at 0.001 mm pixels", needles,
       [](const Volume& v) { PlanOrtho(v, {}); }, "a view across the slices would be 59000001 pixels"},
      {"coronal of raw spacing 1e-6,1e-6,1e3", deep,
       [](const Volume& v) { PlanOrtho(v, {Orientation::kCoronal, kUnset}); },
       "a view across the slices would be 59000000001 pixels"},
      {"oblique", needles, [](const Volume& v) { PlanOblique(v, {}); }, "a view across the slices"},
      {"curved", needles,
       [](const Volume& v) {
         CurvedView c;
         c.points = {{0.001, 0.001}, {0.014, 0.014}};
         PlanCurved(v, c);
       },
       "a view across the slices"},
      {"tilted", needles,
       [](const Volume& v) {
         TiltedView t;
         t.tilt = 90;
         PlanTilted(v, t);
       },
       "the tilted view's height would be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string err = ErrorOf([&] { c.plan(c.volume); });
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_NE(err.find("over the limit of 16384 pixels per side (raise it with --max-side)"),
              std::string::npos)
        << err;
  }
}

TEST(PlanLimits, TheLimitCanBeRaisedAndLowered) {
  const Volume head({256, 256, 20}, {1, 1, 2});
  AxialView a;
  a.zoom = 200;
  SetMaxViewSide(60000);
  EXPECT_EQ(PlanAxial(head, a).width, 51200);
  SetMaxViewSide(30);  // the sagittal has 39 rows
  EXPECT_NE(ErrorOf([&] { PlanOrtho(head, {}); }).find("over the limit of 30 pixels"),
            std::string::npos);
  SetMaxViewSide(kDefaultMaxViewSide);
  EXPECT_EQ(MaxViewSide(), 16384);
  EXPECT_THROW(SetMaxViewSide(0), PlanError);
}

TEST(PlanLimits, StacksBeyond32767SlicesAreRefusedWithASentence) {
  const Volume tall({2, 2, 32768}, {1, 1, 0.01});
  const Volume fits({2, 2, 32767}, {1, 1, 0.01});
  const std::function<void(const Volume&)> views[] = {
      [](const Volume& v) { PlanOrtho(v, {}); },
      [](const Volume& v) { PlanOblique(v, {}); },
      [](const Volume& v) { PlanTilted(v, {}); },
      [](const Volume& v) {
        CurvedView c;
        c.points = {{0, 0}, {1, 1}};
        PlanCurved(v, c);
      },
      [](const Volume& v) {
        CurvedSaCoView c;
        c.points = {{0, 0}, {1, 300}};
        PlanCurvedSaCo(v, c);
      },
  };
  for (size_t n = 0; n < std::size(views); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(ErrorOf([&] { views[n](tall); }),
              "the volume has 32768 slices; views across slices handle at most 32767");
    EXPECT_EQ(ErrorOf([&] { views[n](fits); }).find("32767"), std::string::npos);
  }
}

TEST(PlanLimits, NumbersThatAreNotFiniteGetASentence) {
  const Volume v({16, 16, 8}, {1, 1, 1});
  const std::pair<std::function<void()>, const char*> cases[] = {
      {[&] {
         TiltedView t;
         t.tilt = std::nan("");
         PlanTilted(v, t);
       },
       "the tilted view's angle and tilt must be finite numbers of degrees"},
      {[&] {
         TiltedView t;
         t.angle = INFINITY;
         PlanTilted(v, t);
       },
       "the tilted view's angle and tilt must be finite numbers of degrees"},
      {[&] {
         ObliqueView o;
         o.angle = std::nan("");
         PlanOblique(v, o);
       },
       "the oblique angle must be a finite number of degrees"},
      {[&] { TiltedFromNormal(v, {7, 7, 3}, {0, std::nan(""), 1}); },
       "the plane normal must be three finite numbers"},
      {[&] { TiltedFromNormal(v, {7, 7, 3}, {0, 0, 0}); }, "the plane normal must not be zero"},
  };
  for (const auto& [plan, message] : cases) EXPECT_EQ(ErrorOf(plan), message);
  // A normal of 1e308 is a direction like any other (its length overflowed).
  const TiltedView huge = TiltedFromNormal(v, {7, 7, 3}, {0, 1e308, 1e308});
  const TiltedView unit = TiltedFromNormal(v, {7, 7, 3}, {0, 1, 1});
  EXPECT_DOUBLE_EQ(huge.tilt, unit.tilt);
  EXPECT_DOUBLE_EQ(huge.angle, unit.angle);
}

TEST(PlanLimits, ADeepStackIsPlannedInLinearTime) {
  // 12,000 slices: the through-slice table was rebuilt for every output row
  // (about 20 s of CPU for this sagittal, 81 s for a montage). Run under a
  // CPU-time limit far above what linear planning needs: the child is
  // stopped by SIGXCPU if planning turns quadratic again.
  const pid_t pid = fork();
  if (pid == 0) {
    rlimit cpu{10, 10};
    setrlimit(RLIMIT_CPU, &cpu);
    const Volume v({16, 16, 12000}, {1, 1, 1});
    PlanOrtho(v, {});
    PlanOrtho(v, {Orientation::kCoronal, kUnset});
    PlanOblique(v, {});
    CurvedView c;
    c.points = {{1, 1}, {14, 14}};
    PlanCurved(v, c);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "stopped by signal " + std::to_string(WTERMSIG(status)) : "");
}

}  // namespace
}  // namespace tarvelin::toolkit
