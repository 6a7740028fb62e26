// Validates IGC files with rizuzov-server's POST /api/vali/json, without failing open.
//
// Only IGC_PASSED, with the SHA-256 the answer gives equal to that of the bytes sent, is
// valid; IGC_FAILED is invalid; every other status (ERR_*), a time-out, no answer or an
// answer that is no JSON object is "not checked": never valid, and never the pilot's fault.
// ERR_SERVICE and HTTP 503 are tried again after a growing pause.
//
// Usage: go run validate.go URL FILE...
// Prints one line per file: "FILE: valid|invalid|not checked: why".
package main

import (
	"bytes"
	"crypto/sha256"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"io"
	"mime/multipart"
	"net/http"
	"os"
	"path/filepath"
	"strconv"
	"time"
)

const attempts = 4

func seconds(variable string, fallback float64) time.Duration {
	if value, err := strconv.ParseFloat(os.Getenv(variable), 64); err == nil {
		fallback = value
	}
	return time.Duration(fallback * float64(time.Second))
}

var (
	timeout = seconds("VALIDATE_TIMEOUT", 30) // per attempt
	pause   = seconds("VALIDATE_PAUSE", 1)    // before the 2nd, doubled after
)

type answer struct {
	Status *string `json:"status"`
	Msg    string  `json:"msg"`
	Sha256 *string `json:"sha256"`
}

func post(client *http.Client, url, name string, flight []byte) (*http.Response, []byte, error) {
	var body bytes.Buffer
	form := multipart.NewWriter(&body)
	part, err := form.CreateFormFile("igcfile", name)
	if err != nil {
		return nil, nil, err
	}
	part.Write(flight)
	form.WriteField("ref", name)
	form.Close()
	response, err := client.Post(url, form.FormDataContentType(), &body)
	if err != nil {
		return nil, nil, err
	}
	defer response.Body.Close()
	read, err := io.ReadAll(response.Body)
	return response, read, err
}

// Validate gives "valid", "invalid" or "not checked", and why, for the bytes flight named name.
func Validate(url, name string, flight []byte) (string, string) {
	client := &http.Client{Timeout: timeout}
	wait := pause
	status := ""
	for attempt := 1; attempt <= attempts; attempt++ {
		response, body, err := post(client, url, name, flight)
		if err != nil { // refused, closed, timed out, cut off
			return "not checked", "no answer: " + err.Error()
		}
		var a answer
		if response.StatusCode != 200 || json.Unmarshal(body, &a) != nil || a.Status == nil {
			if response.StatusCode == 503 && attempt < attempts {
				time.Sleep(wait)
				wait *= 2
				continue
			}
			return "not checked", fmt.Sprintf("HTTP %d, no answer to read", response.StatusCode)
		}
		status = *a.Status
		if status == "ERR_SERVICE" && attempt < attempts {
			time.Sleep(wait)
			wait *= 2
			continue
		}
		if status != "IGC_PASSED" && status != "IGC_FAILED" {
			return "not checked", status + ": " + a.Msg
		}
		// The service must have checked these very bytes.
		digest := sha256.Sum256(flight)
		if a.Sha256 == nil || *a.Sha256 != hex.EncodeToString(digest[:]) {
			return "not checked", status + " for other bytes"
		}
		if status == "IGC_PASSED" {
			return "valid", a.Msg
		}
		return "invalid", a.Msg
	}
	return "not checked", fmt.Sprintf("still %s after %d attempts", status, attempts)
}

func main() {
	if len(os.Args) < 3 {
		fmt.Fprintln(os.Stderr, "usage: go run validate.go URL FILE...")
		os.Exit(2)
	}
	for _, path := range os.Args[2:] {
		flight, err := os.ReadFile(path)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(2)
		}
		verdict, why := Validate(os.Args[1], filepath.Base(path), flight)
		fmt.Printf("%s: %s: %s\n", path, verdict, why)
	}
}
