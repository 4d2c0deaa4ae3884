// A program written against the installed library only: it builds a one-file
// image through the burner component and checks that the image says what it holds.
#include <cstdio>
#include <fstream>
#include <string>

#include <writer/zrCDBC.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: consumer FILE IMAGE\n");
    return 2;
  }
  vrlb::TVRLBurner burner;
  burner.SetIdVolume("CONSUMER");
  if (burner.InsertFile("\\", argv[1], false) < 0) {
    std::fprintf(stderr, "insert failed\n");
    return 1;
  }
  if (!burner.PrepareISO() || burner.SaveToISOFile(argv[2], true) != 1) {
    std::fprintf(stderr, "image failed\n");
    return 1;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::string sector(2048, '\0');
  in.seekg(16 * 2048);
  in.read(sector.data(), 2048);
  // The primary volume descriptor: type 1, "CD001", the volume identifier at byte 40.
  if (!in || sector[0] != 1 || sector.compare(1, 5, "CD001") != 0 || sector.compare(40, 8, "CONSUMER") != 0) {
    std::fprintf(stderr, "no primary volume descriptor\n");
    return 1;
  }
  std::printf("image of %lld sectors\n", static_cast<long long>(burner.GetImageSize()));
  return 0;
}
