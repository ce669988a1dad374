package main

import (
	"fmt"
)

func (r *T) M() {}

func main() { for i := 0; i < 3; i++ { fmt.Println(i) } }
