# Headers installed with the library, relative to src/. Each one includes only
# headers of this list (the consumer test compiles against the installed set).
set(VRLB_PUBLIC_HEADERS
  platform/Clock.h
  platform/Component.h
  platform/DateTime.h
  platform/DebugWindow.h
  platform/Error.h
  platform/FileSearch.h
  platform/Streams.h
  platform/StringList.h
  platform/Thread.h
  transport/srb.h
  catalogue/zrConst.h
  device/medium_rules.h
  device/zrDrvLib.h
  image/compilation.h
  image/compilation_tree.h
  image/image_plan.h
  image/system_use.h
  image/zrISOLib.h
  writer/zrCDBC.h
  writer/zrCDReader.h
)
