// What one fingerprint capture costs the bridge itself, beside the reader's
// time: each print of tests/fingerprint/prints is fed to libfprint's virtual
// reader and captured through the system's fingerprint source (the reader's
// time: open, capture with libfprint's minutiae check, close), then made
// into the reply as the bridge makes it (the bridge's own cost: the PNG, its
// base64 and the JSON), each part apart. Prints the medians per print.
//
//   korvex-fingerprint-cost PRINTS_DIR [ROUNDS]
//
// Run by scripts/bench --fingerprint, which sets FP_DRIVERS_WHITELIST and
// FP_VIRTUAL_IMAGE before this program loads libfprint.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

#include "base/base64.h"
#include "core/api/json_writer.h"
#include "core/picture/png.h"
#include "platform/fingerprint.h"

using namespace korvex;
using Clock = std::chrono::steady_clock;

namespace {

struct Print {
    std::string name;
    int width = 0, height = 0;
    std::vector<std::uint8_t> grey;
};

// The fixtures keep their grey values in the alpha channel.
Print load(const std::filesystem::path& path)
{
    Print p;
    p.name = path.filename().string();
    int channels = 0;
    unsigned char* pixels = stbi_load(path.c_str(), &p.width, &p.height, &channels, 2);
    if (!pixels) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(1);
    }
    p.grey.resize(static_cast<std::size_t>(p.width) * p.height);
    for (std::size_t i = 0; i < p.grey.size(); ++i)
        p.grey[i] = pixels[2 * i + 1];
    stbi_image_free(pixels);
    return p;
}

// Connects to the virtual reader once the capture has opened it and sends
// the print; the connection stays open until the capture is over.
int feed(const char* socketPath, const Print& p)
{
    for (int attempt = 0; attempt < 2000; ++attempt) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath, sizeof address.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            const std::int32_t header[2] = {p.width, p.height};
            (void)!write(fd, header, sizeof header);
            for (std::size_t sent = 0; sent < p.grey.size();) {
                ssize_t n = write(fd, p.grey.data() + sent, p.grey.size() - sent);
                if (n <= 0)
                    break;
                sent += static_cast<std::size_t>(n);
            }
            return fd;
        }
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The reply as the capture endpoint writes it: the PNG's time and the rest's
// (base64 and JSON), in milliseconds, and the reply's size.
struct ReplyCost {
    double png = 0, rest = 0;
    std::size_t bytes = 0;
};

ReplyCost reply(const platform::FingerprintImage& image)
{
    ReplyCost cost;
    const auto began = Clock::now();
    auto png = picture::EncodePng(picture::GreyView{image.Pixels, image.Width, image.Height});
    const auto encoded = Clock::now();
    std::string b64;
    base::AppendBase64(b64, std::span(reinterpret_cast<const std::uint8_t*>(png->data()), png->size()));
    std::string body;
    api::json::Writer w(body);
    w.BeginObject().Key("status").String("ok").Key("image").String(b64);
    w.Key("width").Int(image.Width).Key("height").Int(image.Height).Key("dpi").Int(512);
    w.Key("quality").BeginObject().Key("minutiae").Int(42).EndObject().EndObject().Finish();
    const auto written = Clock::now();
    cost.png = std::chrono::duration<double, std::milli>(encoded - began).count();
    cost.rest = std::chrono::duration<double, std::milli>(written - encoded).count();
    cost.bytes = body.size();
    return cost;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PRINTS_DIR [ROUNDS]\n", argv[0]);
        return 2;
    }
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const char* socketPath = std::getenv("FP_VIRTUAL_IMAGE");
    if (!socketPath) {
        std::fprintf(stderr, "FP_VIRTUAL_IMAGE is not set\n");
        return 2;
    }
    std::vector<Print> prints;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1]))
        if (entry.path().extension() == ".png")
            prints.push_back(load(entry.path()));
    std::sort(prints.begin(), prints.end(), [](const Print& a, const Print& b) { return a.name < b.name; });

    auto source = platform::NewSystemFingerprintSource();
    std::printf("%-18s %9s %11s %9s %14s %10s\n", "print", "pixels", "reader ms", "PNG ms", "b64+JSON ms", "reply KiB");
    for (const Print& p : prints) {
        std::vector<double> reader, png, rest;
        std::size_t bytes = 0;
        for (int r = 0; r < rounds; ++r) {
            int fd = -1;
            std::thread feeder([&] { fd = feed(socketPath, p); });
            const auto began = Clock::now();
            auto image = source->Capture(std::chrono::seconds(20), [] { return false; });
            const auto captured = Clock::now();
            feeder.join();
            if (fd >= 0)
                close(fd);
            if (!image) {
                std::fprintf(stderr, "%s: %s\n", p.name.c_str(), image.error().Message().c_str());
                return 1;
            }
            const ReplyCost cost = reply(*image);
            bytes = cost.bytes;
            reader.push_back(std::chrono::duration<double, std::milli>(captured - began).count());
            png.push_back(cost.png);
            rest.push_back(cost.rest);
        }
        std::printf("%-18s %9d %11.1f %9.2f %14.2f %10.1f\n", p.name.c_str(), p.width * p.height, median(reader),
                    median(png), median(rest), static_cast<double>(bytes) / 1024);
    }
    return 0;
}
