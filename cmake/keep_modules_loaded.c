/* Linked into every program of the sanitizer build only. Libraries loaded at run time stay
 * loaded until the process exits: the leak checker runs at exit, and a library closed before
 * then (Mesa's GL driver, which GLFW and libglvnd close when the window goes) leaves its
 * allocation stacks as "<unknown module>" frames, which no suppression can name. Keeping the
 * library mapped lets each of its leaks be told apart from ours and suppressed by name. */
int dlclose(void *handle);

int dlclose(void *handle) {
  (void)handle;
  return 0;
}
