if(CINDERMARK_SANITIZE)
  # The vptr check is left out: JavaScriptCore, built without it, releases its std::shared_ptr objects
  # through the instrumented copy of libstdc++'s inline code in our executable, which then reports its
  # own control blocks as objects of the wrong type.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
if(CINDERMARK_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
