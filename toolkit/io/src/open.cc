#include "tarvelin/io.h"

namespace tarvelin::toolkit {

Volume OpenVolume(const InputOptions& options) {
  throw InputError("cannot open " + options.path + ": no reader yet");
}

}  // namespace tarvelin::toolkit
