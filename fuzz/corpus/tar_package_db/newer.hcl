version = 2

package {
  path = "a"
}
