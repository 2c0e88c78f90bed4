// A complete host: a dark series, then x-ray frames at two doses on a 200 ms time grid,
// each frame prepared 50 ms ahead, and the frames of each dose averaged. The tree runs on
// a run thread; the main thread is the control thread that reads the progress and would
// cancel on a deadline. Build: link korvane::seq (find_package(korvane-seq)).
#include <korvane-seq/korvane-seq.h>

#include <boost/make_shared.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <thread>

namespace {

typedef boost::shared_ptr<ImageAcquisition<unsigned short> > Image;
const unsigned width = 64, height = 48;

// The detector driver: fills the buffer it is lent (here with a flat test pattern).
void AcquireDark(Image& image) {
    std::fill_n(image->pixels.get(), image->pixelCount, 1000);
}
void AcquireBright(Image& image) {
    std::fill_n(image->pixels.get(), image->pixelCount, 3000);
}

// Runs on the x-ray step's worker thread, 50 ms before each frame is due.
std::atomic<int> preparations{0};
void PrepareGenerator() {
    ++preparations;
}

// Runs on the run thread after each dose's frames; false would end the run.
bool AverageFrames(std::vector<Image>& frames) {
    double sum = 0;
    unsigned count = 0;
    for (const Image& frame : frames) {
        if (!frame) continue;  // a repetition without an image
        sum += std::accumulate(frame->pixels.get(), frame->pixels.get() + frame->pixelCount, 0.0);
        count += frame->pixelCount;
    }
    std::printf("  mean of %zu frames: %.1f\n", frames.size(), count ? sum / count : 0.0);
    return count != 0;
}

}  // namespace

int main() {
    // The library logs each raised error and each dose through korvane-tools.
    logger::manager().set_output([](const std::string& text) { std::fputs(text.c_str(), stdout); });

    auto root = boost::make_shared<SequenceList>(1, /*restartable=*/false);
    auto dark = boost::make_shared<SequenceOffset>(4, width, height, AcquireDark);
    root->AddSequence(dark);

    // The dose list hands each dose to the generator and waits for Resume. The generator
    // here is immediate: it resumes from inside the callback, which counts for that dose.
    boost::shared_ptr<SequenceDose> doses;
    doses = boost::make_shared<SequenceDose>(
        [&doses](float dose) {
            std::printf("  generator set to %g µGy\n", dose);
            doses->Resume();
        },
        false);
    doses->AddDose(10);
    doses->AddDose(20);

    auto grid = boost::make_shared<SequenceTimeGrid>(1, /*immediateStart=*/true, false);
    grid->AddTimeGrid(200);  // one pass, a slot every 200 ms
    auto bright = boost::make_shared<SequenceXRay>(3, width, height, AcquireBright,
                                                   PrepareGenerator, /*prepareDelay=*/50);
    auto average = boost::make_shared<SequenceProcessingImage>(1, AverageFrames);
    average->AddSequenceImage(bright);
    grid->AddSequence(bright);
    grid->AddSequence(average);  // takes no slot: runs right after the last frame
    doses->AddSequence(grid);
    root->AddSequence(doses);

    std::printf("%u steps, estimated %u ms\n", root->GetTotalLength(), root->GetTotalTime());

    std::atomic<bool> finished{false};
    int result = 0;
    std::thread run([&] {
        try {
            result = root->RunAll() ? 0 : 1;
        } catch (const SequenceException& error) {
            std::printf("run failed: %s (code %d)\n", error.what(), int(error.GetError()));
            result = 2;
        }
        finished = true;
    });

    // The control thread: progress, and a Cancel if the run takes far too long.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!finished) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::printf("  %u of %u steps\n", root->GetNbSteps(), root->GetTotalLength());
        if (std::chrono::steady_clock::now() > deadline) root->Cancel();
    }
    run.join();

    // The images of the latest run stay readable until the steps begin again.
    std::printf("dark frame 0: %u x %u, first pixel %u; %d preparations\n",
                dark->GetImage(0)->width, dark->GetImage(0)->height, dark->GetImage(0)->pixels[0],
                preparations.load());
    logger::manager().set_output(boost::function<void(const std::string&)>());
    return result;
}
