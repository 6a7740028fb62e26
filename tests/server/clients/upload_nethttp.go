// A caller written with Go's net/http, as Go services post an upload: one multipart file of
// SIZE bytes of "L", its length given, or sent chunked (a reader of unknown length).
// Usage: upload_nethttp URL SIZE whole|chunked; prints the HTTP status and the answer's body,
// or "error" and exits 1 when the client reads no answer.
package main

import (
	"bytes"
	"fmt"
	"io"
	"mime/multipart"
	"net/http"
	"os"
	"strconv"
	"time"
)

func main() {
	if len(os.Args) != 4 {
		fmt.Fprintln(os.Stderr, "usage: upload_nethttp URL SIZE whole|chunked")
		os.Exit(2)
	}
	size, err := strconv.Atoi(os.Args[2])
	if err != nil {
		fmt.Fprintln(os.Stderr, "SIZE:", err)
		os.Exit(2)
	}
	var body bytes.Buffer
	form := multipart.NewWriter(&body)
	part, _ := form.CreateFormFile("igcfile", "big.igc")
	part.Write(bytes.Repeat([]byte("L"), size))
	form.Close()
	var reader io.Reader = &body
	if os.Args[3] == "chunked" {
		reader = io.MultiReader(&body) // no length known: the transport sends it chunked
	}
	request, _ := http.NewRequest("POST", os.Args[1], reader)
	request.Header.Set("Content-Type", form.FormDataContentType())
	client := &http.Client{Timeout: 20 * time.Second}
	response, err := client.Do(request)
	if err != nil {
		fmt.Println("error", err)
		os.Exit(1)
	}
	answer, err := io.ReadAll(response.Body)
	if err != nil {
		fmt.Println("error", err)
		os.Exit(1)
	}
	fmt.Println(response.StatusCode, string(answer))
}
